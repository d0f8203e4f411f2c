#pragma once
// MIDI bytes as the test programs write them on their text lines: upper-case hex pairs
// separated by spaces ("90 3C 64").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::testing_support {

std::string hex_bytes(std::span<const std::uint8_t> bytes);

// Whitespace-separated hex bytes, in either case; an error names the first word that is
// not one. No words give no bytes.
Result<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

}  // namespace quorvel::testing_support
