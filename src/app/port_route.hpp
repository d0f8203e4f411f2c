#pragma once
// PortRoute: how the receive dispatcher delivers to one receiving port, resolved once when
// the dispatcher of a configuration starts: the port's receive record and a feed straight
// into its MIDI source (see SourceFeed), so that a message takes no lock, allocates
// nothing and looks nothing up by name on its way to the MIDI system. On a steady port a
// message goes with the time to play it (deliver_at); on an immediate one it plays at
// once. What the source cannot take yet (its MIDI system has not emptied it) is held back
// for this port alone, in order, with its play time, and released on the dispatcher's
// next wake-ups; only what does not fit there either is lost, counted for a warning.
//
// Thread contract: made on any thread, then used by the receive dispatcher alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "midi_virtual/byte_ring.hpp"
#include "midi_virtual/midi_backend.hpp"
#include "transport/midi_packet.hpp"

namespace quorvel {

class PortRoute {
 public:
  // The largest record held back: a packet's payload, with its play time before it.
  static constexpr std::size_t kHeldHeader = 1 + sizeof(std::uint64_t);
  static constexpr std::size_t kLargestHeld = kMaxPayloadSize + kHeldHeader;

  explicit PortRoute(DeviceRxInfo port);
  PortRoute(const PortRoute&) = delete;
  PortRoute& operator=(const PortRoute&) = delete;

  // Delivers one message to play at once, after those handed over before it, or holds it
  // behind those already held back. An error only where the port cannot take MIDI at all
  // (the MIDI system's or the manager's words).
  Status deliver(std::span<const std::uint8_t> message);
  // The same for a message to play at `play_at_us` (system clock) on a steady port (at
  // once on an immediate one). `late` tells whether the MIDI system found that time
  // passed, so that it plays at once.
  Status deliver_at(std::span<const std::uint8_t> message, std::uint64_t play_at_us, bool& late);
  bool steady() const { return port_.steady; }

  // Delivers what the source takes now of the held messages, in order, through `scratch`
  // (at least kLargestHeld bytes). True while some remain held. A held message whose play
  // time passed meanwhile plays at once.
  bool release_held(std::span<std::uint8_t> scratch) noexcept;
  bool holding() const { return held_.front_size().has_value(); }
  // The error of a held message that the MIDI system refused when it was released (the
  // last one, if several); none when all went out.
  Status take_refusal();

  // Messages lost since the last call: the source was full and so was the hold-back.
  std::uint64_t take_lost() { return std::exchange(lost_, 0); }

  // How long the MIDI system takes to make room again (its cycle): how soon to try again
  // while holding, and, on a steady port, what a message must be ahead of its play time.
  std::chrono::microseconds room_period() const;

  const DeviceRxInfo& port() const { return port_; }
  midi_format::ClockBpmTracker& tempo() { return tempo_; }

 private:
  // Hands `message` to the feed (at `play_at`, when given), or holds it.
  Status hand_over(std::span<const std::uint8_t> message, std::optional<std::uint64_t> play_at,
                   bool& late);
  // Holds `message` behind those held already; false when there is no room.
  bool hold(std::span<const std::uint8_t> message, std::optional<std::uint64_t> play_at);

  DeviceRxInfo port_;  // holds the manager, and so the source, for as long as the feed
  std::unique_ptr<SourceFeed> feed_;  // null: the port has no source to feed
  ByteRing held_;
  std::uint64_t lost_ = 0;
  std::uint64_t refused_ = 0;
  midi_format::ClockBpmTracker tempo_;
};

}  // namespace quorvel
