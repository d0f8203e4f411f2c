#pragma once
// ReceiveLosses: where incoming MIDI was lost, as far as a receiver can tell.
//
// Two counts, from two sources:
// - socket drops: datagrams the system dropped on the engine's receive socket because its
//   buffer was full (the dispatcher fell behind a burst). The socket keeps a running
//   count and hands it over with each datagram received; the difference is what was lost.
// - sequence gaps: packets missing from a sender's per-port sequence numbers, wherever
//   they were lost (the sender's host, the LAN, this socket). Counted per sender
//   (transport id) and port (device hash). A sequence that wraps from 4,294,967,295 to 0
//   runs on; a sender that restarts comes back with a new transport id, a new sequence
//   that starts without a gap. A packet older than the last one seen (a duplicate, or one
//   overtaken on the way) is neither a gap nor a step back.
//
// Losses are reported as warning lines, at most one every kWarningInterval for the
// socket and for each sender and port; what was lost meanwhile goes into the next one.
// At most kMaxStreams senders and ports are followed (the least recently heard goes),
// so that packets from ever new sender ids cannot grow the table without bound.
//
// Thread contract: note_* and take_due_warnings are called by the receiving thread (the
// dispatcher); counts() from any thread. Every call locks briefly; nothing waits longer.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/machine.hpp"
#include "base/mutex.hpp"

namespace quorvel {

class ReceiveLosses {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWarningInterval{5};
  static constexpr std::size_t kMaxStreams = 256;

  // One sender's port, as this receiver hears it.
  struct Stream {
    Uuid sender_id{};
    std::uint32_t device_hash = 0;
    std::string port;       // the local port the packets are for
    std::string source_ip;  // where the last packet came from
    std::uint64_t missing = 0;
    std::uint64_t received = 0;  // packets heard, in or out of order
    Clock::time_point last_heard;
  };
  struct Counts {
    std::uint64_t socket_drops = 0;
    std::uint64_t sequence_gaps = 0;  // over every stream, including those no longer followed
    std::vector<Stream> streams;      // those followed now, in no particular order
  };

  // The socket's running drop count, as the last datagram received carried it. A count
  // lower than the last one comes from a new socket, which counts from 0.
  void note_socket_drops(std::uint32_t running_count, Clock::time_point now);

  // A MIDI data packet for local port `port` (device hash `device_hash`).
  // `source` is where it came from; its text is made only when a stream is new or loses.
  // Returns how many packets of the stream went missing just before this one (0: none).
  std::uint64_t note_packet(const Uuid& sender_id, std::uint32_t device_hash,
                            std::uint32_t sequence, std::string_view port,
                            const sockaddr_in& source, Clock::time_point now);

  // The warning lines due at `now`, each for losses not reported before; empty when
  // nothing new was lost or the last line of that kind is too recent.
  std::vector<std::string> take_due_warnings(Clock::time_point now);

  Counts counts() const;

 private:
  struct Key {
    Uuid sender_id;
    std::uint32_t device_hash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  // What a warning reports: losses since the last line, and when that line was.
  struct Unreported {
    std::uint64_t count = 0;
    std::optional<Clock::time_point> last_warning;
    Clock::time_point due(Clock::time_point now) const {
      return last_warning ? *last_warning + kWarningInterval : now;
    }
  };
  struct Followed {
    Stream stream;
    in_addr source{};
    std::uint32_t next_sequence = 0;
    Unreported unreported;
  };

  void add_unreported(Unreported& unreported, std::uint64_t count, Clock::time_point now)
      REQUIRES(mutex_);
  void forget_least_recent() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::uint64_t socket_drops_ GUARDED_BY(mutex_) = 0;
  std::uint32_t last_running_count_ GUARDED_BY(mutex_) = 0;
  Unreported socket_unreported_ GUARDED_BY(mutex_);
  std::uint64_t sequence_gaps_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<Key, Followed, KeyHash> streams_ GUARDED_BY(mutex_);
  // The earliest time a warning may be due; none while nothing is unreported. Spares the
  // per-packet call a walk over every stream.
  std::optional<Clock::time_point> next_due_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
