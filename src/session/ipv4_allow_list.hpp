#pragma once
// Ipv4AllowList: the IPv4 addresses a session takes invitations from, as networks
// (Ipv4Network; a single address is a /32). The configuration parses them; the session
// asks whether an address is among them.
//
// A plain value; safe from any thread once made.

#include <netinet/in.h>

#include <utility>
#include <vector>

#include "base/ipv4_network.hpp"

namespace quorvel {

class Ipv4AllowList {
 public:
  explicit Ipv4AllowList(std::vector<Ipv4Network> networks) : networks_(std::move(networks)) {}

  // Whether `address` lies in one of the networks; never with none.
  bool allows(const in_addr& address) const;

  const std::vector<Ipv4Network>& networks() const { return networks_; }

 private:
  std::vector<Ipv4Network> networks_;
};

}  // namespace quorvel
