#pragma once
// UTF-8 validity, for texts that leave the tray in formats that must be UTF-8: login
// files and the strings the indicator sends over D-Bus.

#include <string_view>

namespace quorvel::tray {

// False for stray or missing continuation bytes, over-long forms, surrogates and values
// past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quorvel::tray
