/*
 * Tests the networks in list order and stops at the first that contains the address.
 */
#include "session/ipv4_allow_list.hpp"

#include <algorithm>

namespace quorvel {

bool Ipv4AllowList::allows(const in_addr& address) const {
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Ipv4Network& network) { return network.contains(address); });
}

}  // namespace quorvel
