#include "app/hanging_note_guard.hpp"

#include <algorithm>

namespace quorvel {

HangingNoteGuard::HangingNoteGuard() : HangingNoteGuard(Timing{}) {}

std::size_t HangingNoteGuard::KeyHash::operator()(const Key& key) const {
  // The id is random already; its first bytes and the port hash spread well enough.
  std::size_t mixed = key.device_hash;
  for (std::size_t i = 0; i < sizeof(std::size_t); ++i) {
    mixed = (mixed << 8) ^ (mixed >> 56) ^ key.sender[i];
  }
  return mixed;
}

void HangingNoteGuard::on_midi(const Uuid& sender, std::uint32_t device_hash,
                               const in_addr& address, std::span<const std::uint8_t> payload,
                               std::uint64_t lost_before, Clock::time_point now, Sink& sink) {
  const Key key{sender, device_hash};
  auto found = streams_.find(key);
  if (found == streams_.end()) {
    if (streams_.size() >= kMaxStreams) {
      make_room(sink);
    }
    found = streams_.emplace(key, Stream{}).first;
  } else if (lost_before > 0 && !found->second.notes.empty()) {
    release(key, found->second, Reason::kPacketsLost, sink);
  }
  Stream& stream = found->second;
  stream.address = address;
  stream.last_heard = now;
  stream.probing = false;
  stream.notes.observe(payload);
}

void HangingNoteGuard::on_peer_alive(const in_addr& address, Clock::time_point now) {
  for (auto& [key, stream] : streams_) {
    if (stream.address.s_addr == address.s_addr) {
      stream.last_heard = now;
      stream.probing = false;
    }
  }
}

void HangingNoteGuard::on_peer_gone(const in_addr& address, std::uint32_t device_hash, Sink& sink) {
  for (auto stream = streams_.begin(); stream != streams_.end();) {
    if (stream->first.device_hash == device_hash &&
        stream->second.address.s_addr == address.s_addr) {
      if (!stream->second.notes.empty()) {
        release(stream->first, stream->second, Reason::kSenderGone, sink);
      }
      stream = streams_.erase(stream);
    } else {
      ++stream;
    }
  }
}

void HangingNoteGuard::tick(Clock::time_point now, Sink& sink) {
  if (now < next_check_) {
    return;
  }
  next_check_ = now + timing_.check_period;
  for (auto entry = streams_.begin(); entry != streams_.end();) {
    Stream& stream = entry->second;
    const Clock::duration silent = now - stream.last_heard;
    if (stream.notes.empty()) {
      entry = silent >= timing_.forget_after ? streams_.erase(entry) : std::next(entry);
      continue;
    }
    if (silent >= timing_.quiet) {
      if (!stream.probing) {
        stream.probing = true;
        stream.probe_started = now;
        stream.last_probe = now;
        sink.probe(stream.address);
      } else if (now - stream.probe_started >= timing_.probe_window) {
        release(entry->first, stream, Reason::kSilence, sink);
        stream.probing = false;
      } else if (now - stream.last_probe >= timing_.probe_interval) {
        stream.last_probe = now;
        sink.probe(stream.address);
      }
    }
    ++entry;
  }
}

void HangingNoteGuard::release(const Key& key, Stream& stream, Reason why, Sink& sink) {
  const midi_format::HeldNotes::Released what = stream.notes.release(
      [&](std::span<const std::uint8_t> message) { sink.emit(key.device_hash, message); });
  sink.released(key.device_hash, stream.address, what, why);
}

// Forgets the sender heard least recently, after letting go of what it holds.
void HangingNoteGuard::make_room(Sink& sink) {
  const auto oldest =
      std::min_element(streams_.begin(), streams_.end(), [](const auto& left, const auto& right) {
        return left.second.last_heard < right.second.last_heard;
      });
  if (oldest == streams_.end()) {
    return;
  }
  if (!oldest->second.notes.empty()) {
    release(oldest->first, oldest->second, Reason::kSilence, sink);
  }
  streams_.erase(oldest);
}

}  // namespace quorvel
