/*
 * Counts lost datagrams and missing sequence numbers, and turns them into rate-limited warning
 * lines and a snapshot for other threads. index_ maps a sender and device hash to a slot, and that
 * slot number selects the same stream in followed_, the receiving thread's working state, and in
 * published_, the atomic copy that counts() reads. note_socket_drops and note_packet add losses to
 * the totals and to the unreported amounts, moving next_due_ forward or back as needed;
 * take_due_warnings later empties those amounts into text.
 */
#include "transport/receive_losses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/sequence_lock.hpp"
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

std::string stream_warning(std::string_view port, in_addr_t source, std::uint64_t count,
                           std::uint64_t total) {
  return fmt::format("{} MIDI packets for {} from {} were lost ({} in all)", count, port,
                     ipv4_text(in_addr{source}), total);
}

}  // namespace

ReceiveLosses::ReceiveLosses()
    : index_(kMaxStreams),
      followed_(kMaxStreams),
      published_(std::make_unique<Published[]>(kMaxStreams)) {}

// A handle is an index into names_. Names are only ever appended, so a handle stays valid for the
// object's life.
ReceiveLosses::PortName ReceiveLosses::port_name(std::string_view port) {
  MutexLock lock(names_mutex_);
  const auto known = std::find(names_.begin(), names_.end(), port);
  if (known != names_.end()) {
    return static_cast<PortName>(known - names_.begin());
  }
  names_.emplace_back(port);
  return static_cast<PortName>(names_.size() - 1);
}

std::string ReceiveLosses::name_of(PortName port) const {
  MutexLock lock(names_mutex_);
  return port < names_.size() ? names_[port] : std::string();
}

// Turns a running count into a difference: after 10, a count of 14 adds 4, while a count of 3 adds
// all 3.
void ReceiveLosses::note_socket_drops(std::uint32_t running_count, Clock::time_point now) {
  const std::uint32_t dropped = running_count >= last_running_count_
                                    ? running_count - last_running_count_
                                    : running_count;  // a new socket
  last_running_count_ = running_count;
  if (dropped == 0) {
    return;
  }
  // Relaxed order is enough: the total stands alone, and no other data is read on the strength of
  // it.
  socket_drops_.fetch_add(dropped, std::memory_order_relaxed);
  add_unreported(socket_unreported_, dropped, now);
}

std::uint64_t ReceiveLosses::note_packet(const Uuid& sender_id, std::uint32_t device_hash,
                                         std::uint32_t sequence, PortName port,
                                         const sockaddr_in& source, Clock::time_point now) {
  const StreamKey key{sender_id, device_hash};
  std::size_t slot = index_.find(key);
  if (slot == SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    if (index_.full()) {
      // Room must be made before the insert below, as the index is full.
      forget_least_recent();
    }
    slot = index_.insert(key);
    // The first packet sets the expectation, so whatever number a stream starts with, it shows no
    // gap.
    followed_[slot] = Followed{.next_sequence = sequence + 1,
                               .source = source.sin_addr.s_addr,
                               .missing = 0,
                               .port = port,
                               .last_heard = now,
                               .unreported = {}};
    Published& shown = published_[slot];
    // Held until the return, so a reader gets all the fields of the new stream or none of them,
    // even when the slot belonged to another stream before.
    const SequenceWrite writing(shown.version);
    const std::array<std::uint64_t, 2> id = uuid_words(sender_id);
    shown.sender_id[0].store(id[0], std::memory_order_release);
    shown.sender_id[1].store(id[1], std::memory_order_release);
    shown.device_hash.store(device_hash, std::memory_order_release);
    shown.port.store(port, std::memory_order_release);
    shown.source.store(source.sin_addr.s_addr, std::memory_order_release);
    shown.missing.store(0, std::memory_order_release);
    shown.received.store(1, std::memory_order_release);
    shown.last_heard.store(now.time_since_epoch().count(), std::memory_order_release);
    shown.in_use.store(true, std::memory_order_release);
    return 0;
  }
  Followed& followed = followed_[slot];
  Published& shown = published_[slot];
  const SequenceWrite writing(shown.version);
  followed.last_heard = now;
  shown.last_heard.store(now.time_since_epoch().count(), std::memory_order_release);
  // A plain load and store will do in place of an atomic add, because only the receiving thread
  // writes this counter.
  shown.received.store(shown.received.load(std::memory_order_relaxed) + 1,
                       std::memory_order_release);
  // With 4,294,967,294 expected, a 1 gives 3: that number, 4,294,967,295 and 0 are missing. With
  // 10 expected, a 9 gives 4,294,967,295, which the next test takes for an old packet.
  const std::uint32_t ahead = sequence - followed.next_sequence;  // wraps as the sequence does
  if (ahead >= kHalfSequenceSpace) {
    return 0;  // older than what came before
  }
  // The expectation moves past the gap at once. If a missing packet still turns up later, it
  // counts as received, but `missing` is not lowered.
  followed.next_sequence = sequence + 1;
  if (ahead == 0) {
    return 0;
  }
  if (followed.source != source.sin_addr.s_addr) {
    followed.source = source.sin_addr.s_addr;
    shown.source.store(followed.source, std::memory_order_release);
  }
  followed.missing += ahead;
  shown.missing.store(followed.missing, std::memory_order_release);
  sequence_gaps_.fetch_add(ahead, std::memory_order_relaxed);
  add_unreported(followed.unreported, ahead, now);
  return ahead;
}

// Walks the streams only once next_due_ has come. The walk empties each amount that is due and,
// along the way, gathers the earliest time among those that must still wait.
std::vector<std::string> ReceiveLosses::take_due_warnings(Clock::time_point now) {
  std::vector<std::string> lines;
  if (!next_due_ || now < *next_due_) {
    return lines;
  }
  // When `unreported` is not due yet, the earliest time one will be.
  std::optional<Clock::time_point> next_due;
  const auto is_due = [&next_due, now](const Unreported& unreported) {
    if (unreported.count == 0) {
      return false;
    }
    // With no earlier warning this is `now`, so a first loss is reported at once. After a line at
    // 10 s, a loss at 12 s waits until 15 s.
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
    lines.push_back(
        socket_warning(socket_unreported_.count, socket_drops_.load(std::memory_order_relaxed)));
    mark_reported(socket_unreported_);
  }
  for (std::size_t slot = 0; slot < followed_.size(); ++slot) {
    Followed& followed = followed_[slot];
    if (index_.used(slot) && is_due(followed.unreported)) {
      lines.push_back(stream_warning(name_of(followed.port), followed.source,
                                     followed.unreported.count, followed.missing));
      mark_reported(followed.unreported);
    }
  }
  // Replaced even when empty: with nothing left unreported, later calls return at the first test.
  // This also clears a time left behind by a stream that has since been forgotten.
  next_due_ = next_due;
  return lines;
}

// Copies the raw fields under the slot's sequence lock and builds the strings afterwards, so that
// the part which may have to be repeated neither allocates nor takes names_mutex_.
std::optional<ReceiveLosses::Stream> ReceiveLosses::read(std::size_t slot) const {
  // The fields as stored; names and addresses become text once the read has held.
  struct Fields {
    Uuid sender_id;
    std::uint32_t device_hash = 0;
    PortName port{};
    in_addr_t source = 0;
    std::uint64_t missing = 0;
    std::uint64_t received = 0;
    Clock::rep last_heard = 0;
  };
  const Published& shown = published_[slot];
  const std::optional<Fields> fields =
      sequence_read(shown.version, [&]() -> std::optional<Fields> {
        // A forgotten stream leaves its old fields in the slot; only this flag tells that they no
        // longer count.
        if (!shown.in_use.load(std::memory_order_acquire)) {
          return std::nullopt;
        }
        return Fields{
            .sender_id = uuid_of_words(shown.sender_id[0].load(std::memory_order_acquire),
                                       shown.sender_id[1].load(std::memory_order_acquire)),
            .device_hash = shown.device_hash.load(std::memory_order_acquire),
            .port = shown.port.load(std::memory_order_acquire),
            .source = shown.source.load(std::memory_order_acquire),
            .missing = shown.missing.load(std::memory_order_acquire),
            .received = shown.received.load(std::memory_order_acquire),
            .last_heard = shown.last_heard.load(std::memory_order_acquire)};
      }).value_or(std::nullopt);
  if (!fields) {
    return std::nullopt;
  }
  return Stream{.sender_id = fields->sender_id,
                .device_hash = fields->device_hash,
                .port = name_of(fields->port),
                .source_ip = ipv4_text(in_addr{fields->source}),
                .missing = fields->missing,
                .received = fields->received,
                .last_heard = Clock::time_point(Clock::duration(fields->last_heard))};
}

// The totals and the streams are read one after another, not as one snapshot, so while packets
// arrive sequence_gaps need not match the streams' `missing` values.
ReceiveLosses::Counts ReceiveLosses::counts() const {
  Counts counts{.socket_drops = socket_drops_.load(std::memory_order_relaxed),
                .sequence_gaps = sequence_gaps_.load(std::memory_order_relaxed),
                .streams = {}};
  for (std::size_t slot = 0; slot < kMaxStreams; ++slot) {
    if (std::optional<Stream> stream = read(slot)) {
      counts.streams.push_back(std::move(*stream));
    }
  }
  return counts;
}

// Taking the minimum keeps an earlier time already pending for another stream or for the socket.
void ReceiveLosses::add_unreported(Unreported& unreported, std::uint64_t count,
                                   Clock::time_point now) {
  unreported.count += count;
  const Clock::time_point due = unreported.due(now);
  next_due_ = next_due_ ? std::min(*next_due_, due) : due;
}

// Frees the slot of the stream with the oldest last_heard, for note_packet to fill again.
void ReceiveLosses::forget_least_recent() {
  const std::size_t oldest =
      index_.least_used([&](std::size_t slot) { return followed_[slot].last_heard; });
  if (oldest == SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    return;
  }
  // Its losses stay in sequence_gaps_; unreported ones go unsaid.
  {
    // The inner block ends this write before note_packet begins its own, which may be on the same
    // slot and version. Readers in between find the slot unused.
    const SequenceWrite writing(published_[oldest].version);
    published_[oldest].in_use.store(false, std::memory_order_release);
  }
  index_.erase(oldest);
}

}  // namespace quorvel
