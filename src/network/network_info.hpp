#pragma once
// NetworkInfo: a port's network setting ("auto", an interface name or an IPv4 address)
// resolved to an interface name and address. Resolution never fails: what could not be
// found is told by marker texts. A plain value; resolve_interface blocks while ifconfig
// runs and may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// "auto" found no interface with a usable address (both fields).
inline constexpr std::string_view kAutoNotFound = "not_found";
// An address no interface holds (interface), or a name not listed or without an address (ip).
inline constexpr std::string_view kNotFound = "not found";

struct NetworkInfo {
  std::string interface;
  std::string ip;

  // Runs ifconfig afresh and resolves the setting over its interface lines.
  static NetworkInfo resolve_interface(std::string_view setting);

  // The resolution over given interface lines ("Interface: <name> - IP: <address>").
  //  - "auto" (any case): the first interface with an address, preferring those that are
  //    not tunnels, bridges and the like; "not_found" in both fields when there is none.
  //  - text with a full stop: an address; the first line whose address starts with it
  //    (so 10.0.0.1 also matches 10.0.0.15).
  //  - anything else: an interface name, compared ignoring case with the start of each
  //    listed name (so en1 also matches en10); `interface` keeps the setting as written.
  static NetworkInfo resolve_from_lines(std::string_view setting,
                                        const std::vector<std::string>& lines);

  bool operator==(const NetworkInfo&) const = default;
};

}  // namespace quorvel
