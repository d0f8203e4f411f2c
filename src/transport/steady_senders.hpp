#pragma once
// SteadySenders: when to play what each sender sends to a port whose timing is steady,
// and what the peer report shows of it: a PlayoutEstimator per sender (transport id) and
// port (device hash), with how many of its messages were played and how many of them
// late (after their play time, so at once).
//
// At most kMaxSenders are followed (the least recently heard goes), so that packets from
// ever new sender ids cannot grow the table without bound; a sender heard again after it
// was dropped is learned anew.
//
// Thread contract: the receiving thread (the dispatcher; one at a time) owns the table and
// calls schedule() and played(): per message they take no lock and allocate nothing, a
// new sender included (the table is taken whole when the object is made). senders() may
// be called from any thread at any time: each sender is published under a sequence lock
// of its own, which the receiving thread writes without waiting.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/machine.hpp"
#include "base/slot_index.hpp"
#include "transport/playout_estimator.hpp"
#include "transport/stream_key.hpp"

namespace quorvel {

class SteadySenders {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSenders = 256;

  // One sender's port, as the peer report shows it.
  struct Sender {
    Uuid sender_id{};
    std::uint32_t device_hash = 0;
    std::int64_t latency_us = 0;  // learned: the smallest delay, clock offset included
    std::int64_t margin_us = 0;   // added to it
    std::uint64_t played = 0;
    std::uint64_t late = 0;
  };

  // Where a message goes in the table, and when to play it (local system clock).
  struct Scheduled {
    std::size_t slot = 0;
    std::uint64_t play_at_us = 0;
    bool late = false;  // it arrived after its play time
  };

  SteadySenders();
  SteadySenders(const SteadySenders&) = delete;
  SteadySenders& operator=(const SteadySenders&) = delete;

  // A message from `sender_id` for the steady port `device_hash`, whose cycle is
  // `period_us`, at the moments `message`.
  Scheduled schedule(const Uuid& sender_id, std::uint32_t device_hash,
                     const PlayoutEstimator::Moments& message, std::int64_t period_us,
                     Clock::time_point now);

  // The message `scheduled` went to its port; `late`: it was played at once, after its
  // time (as the estimate or the port found it).
  void played(const Scheduled& scheduled, bool late);

  // The senders followed now, in no particular order.
  std::vector<Sender> senders() const;

 private:
  // A sender as readers see it (see base/sequence_lock.hpp).
  struct Published {
    std::atomic<std::uint32_t> version{0};
    std::atomic<bool> in_use{false};
    std::array<std::atomic<std::uint64_t>, 2> sender_id{};
    std::atomic<std::uint32_t> device_hash{0};
    std::atomic<std::int64_t> latency_us{0};
    std::atomic<std::int64_t> margin_us{0};
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> late{0};
  };
  // What only the receiving thread keeps of a sender.
  struct Followed {
    PlayoutEstimator estimator;
    std::uint64_t played = 0;
    std::uint64_t late = 0;
    Clock::time_point last_heard;
  };

  std::size_t slot_of(const Uuid& sender_id, std::uint32_t device_hash, std::int64_t period_us,
                      Clock::time_point now);
  std::optional<Sender> read(std::size_t slot) const;

  // The receiving thread's alone.
  SlotIndex<StreamKey, StreamKeyHash> index_;
  std::vector<Followed> followed_;  // by slot of index_

  // Written by the receiving thread, read by anyone.
  std::unique_ptr<Published[]> published_;  // by slot of index_
};

}  // namespace quorvel
