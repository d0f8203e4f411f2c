#pragma once
// Ipv4AllowList: the IPv4 addresses a session takes invitations from, as single addresses
// and networks with a prefix length: "192.168.1.0/24, 10.0.0.7". Written by the user, so
// parsing is strict and an error names the entry it stopped at.
//
// A plain value; safe from any thread once made.

#include <netinet/in.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel {

class Ipv4AllowList {
 public:
  // One network: the addresses whose first `prefix_length` bits are those of `address`.
  struct Network {
    std::uint32_t address = 0;  // host order, the bits past the prefix cleared
    std::uint8_t prefix_length = 32;

    bool operator==(const Network&) const = default;
  };

  // Entries separated by commas, each a dotted quad with an optional "/0" to "/32";
  // white space around an entry is ignored. At least one entry.
  static Result<Ipv4AllowList> parse(std::string_view text);

  bool allows(const in_addr& address) const;

  const std::vector<Network>& networks() const { return networks_; }

 private:
  std::vector<Network> networks_;
};

}  // namespace quorvel
