/*
 * Finds vanished ports as the set difference between two successive peer tables, keyed by address
 * and device hash, and hands them to another thread through a locked list with an atomic flag in
 * front.
 */
#include "app/peer_departures.hpp"

#include <algorithm>
#include <iterator>

#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"

namespace quorvel {

std::vector<PeerPort> DepartureWatch::update(const std::vector<PeerDevice>& peers) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> now;
  for (const PeerDevice& peer : peers) {
    if (const auto address = parse_ipv4(peer.ip)) {
      now.emplace(address->s_addr, device_hash(peer.device));
    }
  }
  std::vector<PeerPort> departed;
  for (const auto& [address, hash] : last_) {
    if (!now.contains({address, hash})) {
      PeerPort port;
      port.address.s_addr = address;
      port.device_hash = hash;
      departed.push_back(port);
    }
  }
  // Replaced only after the comparison, so a departure is reported once, and again only if the
  // port returns and leaves anew.
  last_ = std::move(now);
  return departed;
}

void PeerDepartures::post(std::vector<PeerPort> departed) {
  if (departed.empty()) {
    return;
  }
  MutexLock lock(mutex_);
  std::move(departed.begin(), departed.end(), std::back_inserter(posted_));
  pending_.store(true, std::memory_order_release);
  posted_bell_.ring();
}

std::vector<PeerPort> PeerDepartures::take() {
  if (!pending_.load(std::memory_order_acquire)) {
    return {};
  }
  MutexLock lock(mutex_);
  // Cleared under the mutex post() sets it under, so flag and list agree.
  pending_.store(false, std::memory_order_relaxed);
  return std::exchange(posted_, {});
}

}  // namespace quorvel
