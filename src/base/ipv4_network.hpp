#pragma once
// Ipv4Network: an IPv4 network, "192.168.1.0/24", a single address being a /32; and
// whether an address lies in it. The one form of an address range that the configuration
// parses and the sessions check against. A plain value; any thread.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace quorvel {

struct Ipv4Network {
  static constexpr std::uint8_t kMaxPrefixLength = 32;

  std::uint32_t address = 0;  // host byte order, no bits set beyond the prefix
  std::uint8_t prefix_length = kMaxPrefixLength;

  // The mask of a prefix length from 0 to 32, host byte order.
  static constexpr std::uint32_t mask(std::uint8_t prefix_length) {
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (kMaxPrefixLength - prefix_length);
  }

  bool contains(std::uint32_t host_order_address) const {
    return (host_order_address & mask(prefix_length)) == address;
  }
  bool contains(const in_addr& address_in) const { return contains(ntohl(address_in.s_addr)); }

  bool operator==(const Ipv4Network&) const = default;
};

}  // namespace quorvel
