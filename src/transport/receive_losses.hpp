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
// Thread contract: the receiving thread (the dispatcher; one at a time) owns the table
// and calls note_*, take_due_warnings and next_warning_due: per packet they take no lock
// and allocate nothing, a new sender included (the table is taken whole when the object
// is made). counts() may be called from any thread at any time: each stream is published
// under a sequence lock of its own, which the receiving thread writes without waiting
// and a reader reads again if it changed meanwhile. Port names are handed in as
// PortName handles, made once per configuration by port_name() (which locks), and
// looked up only by counts() and the warning lines.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/machine.hpp"
#include "base/mutex.hpp"
#include "base/slot_index.hpp"
#include "transport/stream_key.hpp"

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
    std::string source_ip;  // where the packets came from, as of the first one or the last gap
    std::uint64_t missing = 0;
    std::uint64_t received = 0;  // packets heard, in or out of order
    Clock::time_point last_heard;
  };
  struct Counts {
    std::uint64_t socket_drops = 0;
    std::uint64_t sequence_gaps = 0;  // over every stream, including those no longer followed
    std::vector<Stream> streams;      // those followed now, in no particular order
  };

  // A local port's name, as note_packet takes it.
  using PortName = std::uint32_t;

  ReceiveLosses();
  ReceiveLosses(const ReceiveLosses&) = delete;
  ReceiveLosses& operator=(const ReceiveLosses&) = delete;

  // The handle of `port`, the same for the same name every time. Any thread.
  PortName port_name(std::string_view port);

  // The socket's running drop count, as the last datagram received carried it. A count
  // lower than the last one comes from a new socket, which counts from 0.
  void note_socket_drops(std::uint32_t running_count, Clock::time_point now);

  // A MIDI data packet for local port `port` (device hash `device_hash`) from `source`.
  // Returns how many packets of the stream went missing just before this one (0: none).
  std::uint64_t note_packet(const Uuid& sender_id, std::uint32_t device_hash,
                            std::uint32_t sequence, PortName port, const sockaddr_in& source,
                            Clock::time_point now);

  // The warning lines due at `now`, each for losses not reported before; empty when
  // nothing new was lost or the last line of that kind is too recent.
  std::vector<std::string> take_due_warnings(Clock::time_point now);

  // When take_due_warnings will have a line to give; none while nothing is unreported.
  std::optional<Clock::time_point> next_warning_due() const { return next_due_; }

  Counts counts() const;

 private:
  // What a warning reports: losses since the last line, and when that line was.
  struct Unreported {
    std::uint64_t count = 0;
    std::optional<Clock::time_point> last_warning;
    Clock::time_point due(Clock::time_point now) const {
      return last_warning ? *last_warning + kWarningInterval : now;
    }
  };
  // A stream as readers see it: written by the receiving thread between two steps of
  // `version` (odd while it writes), read by anyone who finds the same even version
  // before and after.
  struct Published {
    std::atomic<std::uint32_t> version{0};
    std::atomic<bool> in_use{false};
    std::array<std::atomic<std::uint64_t>, 2> sender_id{};
    std::atomic<std::uint32_t> device_hash{0};
    std::atomic<PortName> port{0};
    std::atomic<in_addr_t> source{0};
    std::atomic<std::uint64_t> missing{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<Clock::rep> last_heard{0};
  };
  // What only the receiving thread keeps of a stream.
  struct Followed {
    std::uint32_t next_sequence = 0;
    in_addr_t source = 0;
    std::uint64_t missing = 0;
    PortName port = 0;
    Clock::time_point last_heard;
    Unreported unreported;
  };

  void add_unreported(Unreported& unreported, std::uint64_t count, Clock::time_point now);
  void forget_least_recent();
  std::string name_of(PortName port) const;
  // The stream in `slot` as it stands now, when it is in use.
  std::optional<Stream> read(std::size_t slot) const;

  // The receiving thread's alone.
  SlotIndex<StreamKey, StreamKeyHash> index_;
  std::vector<Followed> followed_;  // by slot of index_
  std::uint32_t last_running_count_ = 0;
  Unreported socket_unreported_;
  // The earliest time a warning may be due; none while nothing is unreported. Spares the
  // per-packet call a walk over every stream.
  std::optional<Clock::time_point> next_due_;

  // Written by the receiving thread, read by anyone.
  std::unique_ptr<Published[]> published_;  // by slot of index_
  std::atomic<std::uint64_t> socket_drops_{0};
  std::atomic<std::uint64_t> sequence_gaps_{0};

  mutable Mutex names_mutex_;
  std::vector<std::string> names_ GUARDED_BY(names_mutex_);  // by PortName
};

}  // namespace quorvel
