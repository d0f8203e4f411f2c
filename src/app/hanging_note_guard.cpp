/*
 * Follows the held notes of each pair of sender and receiving port, and releases them when packets
 * are lost, the sender goes or silence outlasts the pings. The index maps a pair to a slot, and
 * the stream in that slot holds its address, notes and timers. Packets and ping answers refresh
 * those timers, and tick() compares them with the clock to ping, release or forget. next_check_
 * may be earlier than needed, since a look that finds nothing due just computes it again.
 */
#include "app/hanging_note_guard.hpp"

#include <algorithm>

namespace quorvel {

HangingNoteGuard::HangingNoteGuard() : HangingNoteGuard(Timing{}) {}

HangingNoteGuard::HangingNoteGuard(Timing timing)
    : timing_(timing), index_(kMaxStreams), streams_(kMaxStreams) {}

void HangingNoteGuard::on_midi(const Uuid& sender, std::uint32_t device_hash,
                               const in_addr& address, std::span<const std::uint8_t> payload,
                               std::uint64_t lost_before, Clock::time_point now, Sink& sink) {
  const StreamKey key{sender, device_hash};
  std::size_t slot = index_.find(key);
  if (slot == SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    // Room is made before the insert, because a full index has no slot left for the new key.
    if (index_.full()) {
      make_room(sink);
    }
    slot = index_.insert(key);
    streams_[slot] = Stream{};
  } else if (lost_before > 0 && !streams_[slot].notes.empty()) {
    // This comes before observe(), so a note switched on by the current packet is not released
    // with those from before the gap.
    release(device_hash, streams_[slot], Reason::kPacketsLost, sink);
  }
  Stream& stream = streams_[slot];
  stream.address = address;
  stream.last_heard = now;
  stream.probing = false;
  stream.notes.observe(payload);
  next_check_ = std::min(next_check_, due(stream));
}

void HangingNoteGuard::on_peer_alive(const in_addr& address, Clock::time_point now) {
  for (std::size_t slot = 0; slot < streams_.size(); ++slot) {
    Stream& stream = streams_[slot];
    // Matching is by address alone, so one answer refreshes every stream from that machine,
    // whatever its port.
    if (index_.used(slot) && stream.address.s_addr == address.s_addr) {
      stream.last_heard = now;
      stream.probing = false;
    }
  }
}

void HangingNoteGuard::on_peer_gone(const in_addr& address, std::uint32_t device_hash, Sink& sink) {
  for (std::size_t slot = 0; slot < streams_.size(); ++slot) {
    Stream& stream = streams_[slot];
    if (index_.used(slot) && index_.key(slot).device_hash == device_hash &&
        stream.address.s_addr == address.s_addr) {
      if (!stream.notes.empty()) {
        release(device_hash, stream, Reason::kSenderGone, sink);
      }
      forget(slot);
    }
  }
}

void HangingNoteGuard::release_sender(const Uuid& sender, std::uint32_t device_hash, Reason why,
                                      Sink& sink) {
  const std::size_t slot = index_.find(StreamKey{sender, device_hash});
  if (slot == SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    return;
  }
  if (!streams_[slot].notes.empty()) {
    release(device_hash, streams_[slot], why, sink);
  }
  // For other reasons the entry stays, and the sender's next packet carries on in the same slot.
  if (why == Reason::kSenderGone) {
    forget(slot);
  }
}

void HangingNoteGuard::tick(Clock::time_point now, Sink& sink) {
  if (now < next_check_) {
    return;
  }
  Clock::time_point next = Clock::time_point::max();
  for (std::size_t slot = 0; slot < streams_.size(); ++slot) {
    if (!index_.used(slot)) {
      continue;
    }
    Stream& stream = streams_[slot];
    const Clock::duration silent = now - stream.last_heard;
    if (stream.notes.empty()) {
      if (silent >= timing_.forget_after) {
        forget(slot);
        continue;
      }
    } else if (silent >= timing_.quiet) {
      if (!stream.probing) {
        stream.probing = true;
        stream.probe_started = now;
        stream.last_probe = now;
        // With the default timing and prompt ticks, a sender last heard at 0 s is pinged at 2.0,
        // 2.5 and 3.0 s. At 3.5 s the window test comes first, so its notes are released instead
        // of a fourth ping.
        sink.probe(stream.address);
      } else if (now - stream.probe_started >= timing_.probe_window) {
        release(index_.key(slot).device_hash, stream, Reason::kSilence, sink);
        stream.probing = false;
      } else if (now - stream.last_probe >= timing_.probe_interval) {
        stream.last_probe = now;
        sink.probe(stream.address);
      }
    }
    next = std::min(next, due(stream));
  }
  // The maximum is kept apart because next_due() reads it as nothing to wait for. Otherwise a
  // stream due in 30 ms is looked at after 100 ms by default, which bounds how often the table is
  // scanned.
  next_check_ =
      next == Clock::time_point::max() ? next : std::max(next, now + timing_.check_period);
}

std::optional<HangingNoteGuard::Clock::time_point> HangingNoteGuard::next_due() const {
  if (next_check_ == Clock::time_point::max()) {
    return std::nullopt;
  }
  return next_check_;
}

HangingNoteGuard::Clock::time_point HangingNoteGuard::due(const Stream& stream) const {
  if (stream.notes.empty()) {
    return stream.last_heard + timing_.forget_after;
  }
  if (!stream.probing) {
    return stream.last_heard + timing_.quiet;
  }
  return std::min(stream.probe_started + timing_.probe_window,
                  stream.last_probe + timing_.probe_interval);
}

void HangingNoteGuard::release(std::uint32_t device_hash, Stream& stream, Reason why, Sink& sink) {
  const midi_format::HeldNotes::Released what = stream.notes.release(
      [&](std::span<const std::uint8_t> message) { sink.emit(device_hash, message); });
  sink.released(device_hash, stream.address, what, why);
}

void HangingNoteGuard::forget(std::size_t slot) {
  // Clearing the stream emits nothing, so callers must release held notes first.
  streams_[slot] = Stream{};
  index_.erase(slot);
}

// Forgets the sender heard least recently, after letting go of what it holds.
void HangingNoteGuard::make_room(Sink& sink) {
  // Ping answers also move last_heard, so a silent sender that answers is not the first to be
  // displaced.
  const std::size_t oldest =
      index_.least_used([&](std::size_t slot) { return streams_[slot].last_heard; });
  if (oldest == SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    return;
  }
  if (!streams_[oldest].notes.empty()) {
    release(index_.key(oldest).device_hash, streams_[oldest], Reason::kSilence, sink);
  }
  forget(oldest);
}

}  // namespace quorvel
