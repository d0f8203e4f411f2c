#pragma once
// PortRoute: how the receive dispatcher delivers to one receiving port, resolved once when
// the dispatcher of a configuration starts: the port's receive record and a feed straight
// into its MIDI source (see SourceFeed), so that a message takes no lock, allocates
// nothing and looks nothing up by name on its way to the MIDI system. What the source
// cannot take yet (its MIDI system has not emptied it) is held back for this port alone,
// in order, and released on the dispatcher's next wake-ups; only what does not fit there
// either is lost, counted for a warning.
//
// Thread contract: made on any thread, then used by the receive dispatcher alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "midi_virtual/byte_ring.hpp"
#include "midi_virtual/midi_backend.hpp"

namespace quorvel {

class PortRoute {
 public:
  explicit PortRoute(DeviceRxInfo port);
  PortRoute(const PortRoute&) = delete;
  PortRoute& operator=(const PortRoute&) = delete;

  // Delivers one message, or holds it behind those already held back. An error only where
  // the port cannot take MIDI at all (the MIDI system's or the manager's words).
  Status deliver(std::span<const std::uint8_t> message);

  // Delivers what the source takes now of the held messages, in order, through `scratch`
  // (at least as large as the largest message). True while some remain held.
  bool release_held(std::span<std::uint8_t> scratch) noexcept;
  bool holding() const { return held_.front_size().has_value(); }
  // The error of a held message that the MIDI system refused when it was released (the
  // last one, if several); none when all went out.
  Status take_refusal();

  // Messages lost since the last call: the source was full and so was the hold-back.
  std::uint64_t take_lost() { return std::exchange(lost_, 0); }

  // While holding: how long the MIDI system takes to make room again (its cycle).
  std::chrono::microseconds room_period() const;

  const DeviceRxInfo& port() const { return port_; }
  midi_format::ClockBpmTracker& tempo() { return tempo_; }

 private:
  DeviceRxInfo port_;  // holds the manager, and so the source, for as long as the feed
  std::unique_ptr<SourceFeed> feed_;  // null: the port has no source to feed
  ByteRing held_;
  std::uint64_t lost_ = 0;
  std::uint64_t refused_ = 0;
  midi_format::ClockBpmTracker tempo_;
};

}  // namespace quorvel
