#pragma once
// How a peer's resolved address is shown: dotted IPv4, or IPv6 text with "%" and the
// interface name when it is link-local (such an address means nothing without it).
// Pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// `bytes` holds 4 (IPv4) or 16 (IPv6) bytes in network order; any other length gives
// an empty text. `interface_name` is used only for an IPv6 link-local address, and
// only when not empty.
std::string format_peer_address(std::span<const std::uint8_t> bytes,
                                std::string_view interface_name);

}  // namespace quorvel
