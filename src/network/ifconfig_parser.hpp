#pragma once
// The ifconfig output reduced to one line per interface, "Interface: <name> - IP: <ipv4>",
// as a pure function over the text. The same line rules read the Linux (net-tools) and
// the macOS layouts. No I/O, no shared state.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Stands for the address of an interface that has no IPv4 address other than 127.0.0.1.
inline constexpr std::string_view kNoIpMarker = "no IP";

// One line per interface in the order printed. An interface line starts in the first
// column with its name and a colon; the last "inet " line of an interface gives its
// address; an "inet " line that mentions 127.0.0.1 anywhere is ignored. An interface
// with an empty name is not listed. Invalid UTF-8 becomes U+FFFD.
std::vector<std::string> interface_lines_from_ifconfig(std::string_view output);

}  // namespace quorvel
