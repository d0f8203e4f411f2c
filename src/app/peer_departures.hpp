#pragma once
// How the receive dispatcher learns that a sender has gone from discovery.
//
// DepartureWatch compares discovery's peer table with the one it saw last and names the
// ports that are no longer announced (an engine that left takes all of its ports with
// it, one that stopped a port only that one). It runs on the engine's main thread, in
// the supervision step, and is pure.
//
// PeerDepartures carries what the watch found to the dispatcher: the main thread posts
// and rings the doorbell the dispatcher waits on, which takes at that wake-up. Taking
// costs one atomic load while nothing was posted, so the MIDI path never waits on the
// mutex behind it.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "base/doorbell.hpp"
#include "base/mutex.hpp"
#include "discovery/peer_device.hpp"

namespace quorvel {

// A port of another machine: its address and the device hash of its name.
struct PeerPort {
  in_addr address{};
  std::uint32_t device_hash = 0;
};

class DepartureWatch {
 public:
  // The ports announced before and missing from `peers`. Peers whose address is not a
  // dotted IPv4 address are not followed (MIDI comes from IPv4 addresses only).
  std::vector<PeerPort> update(const std::vector<PeerDevice>& peers);

  // Starts again from an empty table (a new discovery service).
  void forget() { last_.clear(); }

 private:
  std::set<std::pair<std::uint32_t, std::uint32_t>> last_;  // (address, device hash)
};

class PeerDepartures {
 public:
  void post(std::vector<PeerPort> departed);
  // Everything posted since the last call; usually nothing.
  std::vector<PeerPort> take();
  // Readable once something was posted: for the taker's poll set (see Doorbell).
  const Doorbell& posted() const { return posted_bell_; }

 private:
  Doorbell posted_bell_;
  std::atomic<bool> pending_{false};
  Mutex mutex_;
  std::vector<PeerPort> posted_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
