/*
 * Keeps one timestamped answer per IP address in a locked map and gives readers copies.
 */
#include "app/peer_round_trips.hpp"

#include <algorithm>

namespace quorvel {

void PeerRoundTrips::note(const PeerResponse& response, Clock::time_point now) {
  MutexLock lock(mutex_);
  // Only a new address evicts: with 256 kept, a known one is overwritten in place, while a 257th
  // removes the smallest `when`, found by linear scan.
  if (!by_ip_.contains(response.ip) && by_ip_.size() >= kMaxPeers) {
    by_ip_.erase(std::min_element(by_ip_.begin(), by_ip_.end(), [](const auto& l, const auto& r) {
      return l.second.when < r.second.when;
    }));
  }
  by_ip_.insert_or_assign(response.ip,
                          Answer{response.hostname, response.ip, response.rtt_us, now});
}

std::vector<PeerRoundTrips::Answer> PeerRoundTrips::answers() const {
  MutexLock lock(mutex_);
  std::vector<Answer> answers;
  answers.reserve(by_ip_.size());
  for (const auto& [ip, answer] : by_ip_) {
    answers.push_back(answer);
  }
  return answers;
}

}  // namespace quorvel
