#include "transport/receive_losses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "transport/ipv4_address.hpp"

namespace quorvel {
namespace {

// A sequence number this far ahead of the expected one or more is taken for one from
// before it: a duplicate or a late packet, not a gap of billions.
constexpr std::uint32_t kHalfSequenceSpace = 1U << 31;

std::string socket_warning(std::uint64_t count, std::uint64_t total) {
  return fmt::format(
      "The receive buffer overflowed: {} incoming packets were dropped ({} in all); a larger "
      "net.core.rmem_max makes room for longer bursts",
      count, total);
}

std::string stream_warning(const ReceiveLosses::Stream& stream, std::uint64_t count) {
  return fmt::format("{} MIDI packets for {} from {} were lost ({} in all)", count, stream.port,
                     stream.source_ip, stream.missing);
}

}  // namespace

std::size_t ReceiveLosses::KeyHash::operator()(const Key& key) const {
  // The id is random already; its first bytes and the port hash spread well enough.
  std::size_t mixed = key.device_hash;
  for (std::size_t i = 0; i < sizeof(std::size_t); ++i) {
    mixed = (mixed << 8) ^ (mixed >> 56) ^ key.sender_id[i];
  }
  return mixed;
}

void ReceiveLosses::note_socket_drops(std::uint32_t running_count, Clock::time_point now) {
  MutexLock lock(mutex_);
  const std::uint32_t dropped = running_count >= last_running_count_
                                    ? running_count - last_running_count_
                                    : running_count;  // a new socket
  last_running_count_ = running_count;
  if (dropped == 0) {
    return;
  }
  socket_drops_ += dropped;
  add_unreported(socket_unreported_, dropped, now);
}

std::uint64_t ReceiveLosses::note_packet(const Uuid& sender_id, std::uint32_t device_hash,
                                         std::uint32_t sequence, std::string_view port,
                                         const sockaddr_in& source, Clock::time_point now) {
  MutexLock lock(mutex_);
  const Key key{sender_id, device_hash};
  auto found = streams_.find(key);
  if (found == streams_.end()) {
    if (streams_.size() >= kMaxStreams) {
      forget_least_recent();
    }
    Followed followed{.stream = {.sender_id = sender_id,
                                 .device_hash = device_hash,
                                 .port = std::string(port),
                                 .source_ip = ipv4_text(source),
                                 .received = 1,
                                 .last_heard = now},
                      .source = source.sin_addr,
                      .next_sequence = sequence + 1,
                      .unreported = {}};
    streams_.emplace(key, std::move(followed));
    return 0;
  }
  Followed& followed = found->second;
  followed.stream.last_heard = now;
  ++followed.stream.received;
  const std::uint32_t ahead = sequence - followed.next_sequence;  // wraps as the sequence does
  if (ahead >= kHalfSequenceSpace) {
    return 0;  // older than what came before
  }
  followed.next_sequence = sequence + 1;
  if (ahead == 0) {
    return 0;
  }
  if (followed.source.s_addr != source.sin_addr.s_addr) {
    followed.source = source.sin_addr;
    followed.stream.source_ip = ipv4_text(source);
  }
  followed.stream.missing += ahead;
  sequence_gaps_ += ahead;
  add_unreported(followed.unreported, ahead, now);
  return ahead;
}

std::vector<std::string> ReceiveLosses::take_due_warnings(Clock::time_point now) {
  std::vector<std::string> lines;
  MutexLock lock(mutex_);
  if (!next_due_ || now < *next_due_) {
    return lines;
  }
  // When `unreported` is not due yet, the earliest time one will be.
  std::optional<Clock::time_point> next_due;
  const auto is_due = [&next_due, now](const Unreported& unreported) {
    if (unreported.count == 0) {
      return false;
    }
    const Clock::time_point due = unreported.due(now);
    if (due <= now) {
      return true;
    }
    next_due = next_due ? std::min(*next_due, due) : due;
    return false;
  };
  const auto mark_reported = [now](Unreported& unreported) {
    unreported.count = 0;
    unreported.last_warning = now;
  };
  if (is_due(socket_unreported_)) {
    lines.push_back(socket_warning(socket_unreported_.count, socket_drops_));
    mark_reported(socket_unreported_);
  }
  for (auto& entry : streams_) {
    Followed& followed = entry.second;
    if (is_due(followed.unreported)) {
      lines.push_back(stream_warning(followed.stream, followed.unreported.count));
      mark_reported(followed.unreported);
    }
  }
  next_due_ = next_due;
  return lines;
}

ReceiveLosses::Counts ReceiveLosses::counts() const {
  MutexLock lock(mutex_);
  Counts counts{.socket_drops = socket_drops_, .sequence_gaps = sequence_gaps_, .streams = {}};
  counts.streams.reserve(streams_.size());
  for (const auto& [key, followed] : streams_) {
    counts.streams.push_back(followed.stream);
  }
  return counts;
}

void ReceiveLosses::add_unreported(Unreported& unreported, std::uint64_t count,
                                   Clock::time_point now) {
  unreported.count += count;
  const Clock::time_point due = unreported.due(now);
  next_due_ = next_due_ ? std::min(*next_due_, due) : due;
}

void ReceiveLosses::forget_least_recent() {
  const auto oldest =
      std::min_element(streams_.begin(), streams_.end(), [](const auto& left, const auto& right) {
        return left.second.stream.last_heard < right.second.stream.last_heard;
      });
  if (oldest != streams_.end()) {
    streams_.erase(oldest);  // its losses stay in sequence_gaps_; unreported ones go unsaid
  }
}

}  // namespace quorvel
