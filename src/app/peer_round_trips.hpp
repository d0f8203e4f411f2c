#pragma once
// PeerRoundTrips: the last answer each engine gave to this engine's pings (a latency
// test's, or the dispatcher's own when it asks a silent sender whether it is there):
// the engine's name and the round trip, for the console's peer list.
//
// Thread contract: the dispatcher notes, the console reads; each call locks briefly.
// At most kMaxPeers addresses are kept (the oldest answer goes).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "transport/peer_response.hpp"

namespace quorvel {

class PeerRoundTrips {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPeers = 256;

  struct Answer {
    std::string hostname;
    std::string ip;
    std::uint64_t rtt_us = 0;
    Clock::time_point when;
  };

  void note(const PeerResponse& response, Clock::time_point now);
  // The last answer of every address, in no particular order.
  std::vector<Answer> answers() const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, Answer> by_ip_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
