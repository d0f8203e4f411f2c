#pragma once
// HangingNoteGuard: keeps notes that came over the network from sounding for ever when
// their sender stops mid-note. For each sender (transport id) and receiving port it
// follows the notes switched on and not yet off and the sustain pedals held down
// (HeldNotes), and lets them go, through the port's source, when
// - a gap in the sender's sequence numbers shows that packets were lost (a lost
//   note-off would leave its note on), before the packet after the gap is delivered;
// - discovery reports that the sender's engine, or its port, has gone;
// - nothing has come from it for a while with notes still held, and its engine does
//   not answer a ping either: a sender that only holds a long chord answers and keeps
//   its notes; one whose engine was killed, or whose cable was pulled, does not.
// Notes already switched off are never released again.
//
// Pure and time-driven: the dispatcher hands in every MIDI packet, every answer from a
// peer and its wake-ups, and asks next_due() when it must wake up next without a packet;
// the guard answers through a Sink (the messages to emit, the one line per release, the
// pings to send). Its table of senders is taken whole when it is made (kMaxStreams
// entries): per packet it looks up one entry and allocates nothing, for a new sender
// too. At the bound, a new sender displaces the one heard least recently, whose held
// notes are let go first. One owner (the dispatcher thread), no lock.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/machine.hpp"
#include "base/slot_index.hpp"
#include "midi_format/held_notes.hpp"
#include "transport/stream_key.hpp"

namespace quorvel {

class HangingNoteGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    // Silence with notes held before the sender's engine is asked whether it is there.
    Clock::duration quiet = std::chrono::seconds(2);
    // How often it is asked again, and how long an answer is waited for in all.
    Clock::duration probe_interval = std::chrono::milliseconds(500);
    Clock::duration probe_window = std::chrono::milliseconds(1500);
    // How often the wake-ups look at the silences, at most.
    Clock::duration check_period = std::chrono::milliseconds(100);
    // A sender that holds nothing and has been silent this long is forgotten.
    Clock::duration forget_after = std::chrono::seconds(60);
  };
  // Senders followed at once; a new one beyond this displaces the least recently heard.
  static constexpr std::size_t kMaxStreams = 256;

  enum class Reason { kPacketsLost, kSenderGone, kSilence };

  class Sink {
   public:
    virtual ~Sink() = default;
    // One message for the local port of `device_hash`.
    virtual void emit(std::uint32_t device_hash, std::span<const std::uint8_t> message) = 0;
    // After the messages of one release: what went, and why.
    virtual void released(std::uint32_t device_hash, const in_addr& sender_address,
                          midi_format::HeldNotes::Released what, Reason why) = 0;
    // Ask the engine at `address` whether it is still there (a ping).
    virtual void probe(const in_addr& address) = 0;
  };

  HangingNoteGuard();
  explicit HangingNoteGuard(Timing timing);

  // A MIDI packet from `sender` for the port of `device_hash`, `lost_before` packets
  // after the last one heard from it. Called before the packet is delivered: what the
  // gap may have left on is released first, then the packet's notes are followed.
  void on_midi(const Uuid& sender, std::uint32_t device_hash, const in_addr& address,
               std::span<const std::uint8_t> payload, std::uint64_t lost_before,
               Clock::time_point now, Sink& sink);

  // The engine at `address` answered: its senders are alive.
  void on_peer_alive(const in_addr& address, Clock::time_point now);

  // Discovery no longer sees the port of `device_hash` at `address`.
  void on_peer_gone(const in_addr& address, std::uint32_t device_hash, Sink& sink);

  // What `sender` holds on the port of `device_hash` is let go now, for `why` (packets
  // lost, or the sender gone, which also forgets it). Nothing when it holds nothing.
  void release_sender(const Uuid& sender, std::uint32_t device_hash, Reason why, Sink& sink);

  // A wake-up of the dispatcher: asks silent senders that hold notes, releases those
  // that did not answer in time, and forgets those silent for long. Cheap when it is not
  // yet time to look.
  void tick(Clock::time_point now, Sink& sink);

  // When tick() has something to do next, without another packet; none while no sender
  // is followed. Never sooner than check_period after the last look.
  std::optional<Clock::time_point> next_due() const;

  std::size_t senders() const { return index_.size(); }

 private:
  struct Stream {
    in_addr address{};
    midi_format::HeldNotes notes;
    Clock::time_point last_heard;
    // While asking: when the first ping went, and the last.
    bool probing = false;
    Clock::time_point probe_started;
    Clock::time_point last_probe;
  };

  static void release(std::uint32_t device_hash, Stream& stream, Reason why, Sink& sink);
  void make_room(Sink& sink);
  void forget(std::size_t slot);
  // When `stream` next needs a look, as things stand.
  Clock::time_point due(const Stream& stream) const;

  Timing timing_;
  SlotIndex<StreamKey, StreamKeyHash> index_;
  std::vector<Stream> streams_;  // by slot of index_
  // Before this, tick() has nothing to do; the maximum while no sender is followed.
  Clock::time_point next_check_ = Clock::time_point::max();
};

}  // namespace quorvel
