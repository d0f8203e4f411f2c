#pragma once
// Pieces the status reports share: the extra styles, the interface-line form and the
// one way a report line reaches the console. Pure helpers, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/styled_text.hpp"

namespace quorvel::reports {

// Bold white: the white sequence, then bold.
inline constexpr Style kBoldWhite{"\x1b[37m\x1b[1m"};

// One interface as the network module describes it.
struct InterfaceLine {
  std::string_view name;
  std::string_view address;  // "no IP" when it has none
};

// Reads "Interface: {} - IP: {}"; nullopt for a line of any other form.
std::optional<InterfaceLine> parse_interface_line(std::string_view line);

// `count` copies of `piece`.
std::string repeated(std::string_view piece, std::size_t count);

// Queues one Plain console line.
void log_line(std::string text);

}  // namespace quorvel::reports
