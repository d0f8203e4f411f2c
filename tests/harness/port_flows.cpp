/*
 * Turns port table lines into a map from port name to its senders and receivers. An arrow
 * introduces each list, and the name column tells which port the line belongs to. The current port
 * is carried from line to line, so the lines must come in table order.
 */
#include "harness/port_flows.hpp"

#include <string_view>

#include "base/text.hpp"

namespace quorvel::testing_support {
namespace {

constexpr std::string_view kUp = "\u2191 ";
constexpr std::string_view kDown = "\u2193 ";
// The name column: the port's name padded to 16 characters.
constexpr std::size_t kNameColumn = 16;

// "a, b, c" as names.
std::vector<std::string> names_in(std::string_view list) {
  std::vector<std::string> names;
  std::string_view rest = trim(list);
  while (!rest.empty()) {
    // For "a, b" the comma is at 1 and the rest becomes "b"; a name without a comma after it ends
    // the loop.
    const std::size_t comma = rest.find(", ");
    names.emplace_back(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return names;
}

}  // namespace

std::map<std::string, PortFlow> parse_port_flows(std::span<const std::string> table_lines) {
  std::map<std::string, PortFlow> flows;
  std::string row;  // the port that a continuation line belongs to
  for (const std::string& line : table_lines) {
    const std::size_t up = line.find(kUp);
    const std::size_t down = line.find(kDown);
    // Tested before the name column is read, so that a logged line without arrows cannot replace
    // the current port.
    if (up == std::string::npos && down == std::string::npos) {
      continue;
    }
    if (const std::string_view name = trim(take_chars(line, kNameColumn)); !name.empty()) {
      row = std::string(name);
    }
    if (row.empty()) {
      continue;
    }
    PortFlow& flow = flows[row];
    if (up != std::string::npos) {
      flow.senders = names_in(std::string_view(line).substr(up + kUp.size()));
    }
    if (down != std::string::npos) {
      flow.receivers = names_in(std::string_view(line).substr(down + kDown.size()));
    }
  }
  return flows;
}

}  // namespace quorvel::testing_support
