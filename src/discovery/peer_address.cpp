/*
 * Turns raw address bytes into display text: the length picks the family, inet_ntop writes the
 * text, and link-local IPv6 gains its interface name.
 */
#include "discovery/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace quorvel {

std::string format_peer_address(std::span<const std::uint8_t> bytes,
                                std::string_view interface_name) {
  // INET6_ADDRSTRLEN includes the final zero and exceeds what dotted IPv4 needs, so one buffer
  // serves both.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (bytes.size() == 4) {
    in_addr v4{};
    std::memcpy(&v4, bytes.data(), bytes.size());
    return ::inet_ntop(AF_INET, &v4, text.data(), text.size()) ? std::string(text.data())
                                                               : std::string();
  }
  if (bytes.size() != 16) {
    return {};
  }
  in6_addr v6{};
  std::memcpy(&v6, bytes.data(), bytes.size());
  if (::inet_ntop(AF_INET6, &v6, text.data(), text.size()) == nullptr) {
    return {};
  }
  std::string out(text.data());
  // fe80::/10
  const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0U) == 0x80U;
  // For example, fe80::1 on eth0 becomes "fe80::1%eth0".
  if (link_local && !interface_name.empty()) {
    out += "%";
    out += interface_name;
  }
  return out;
}

}  // namespace quorvel
