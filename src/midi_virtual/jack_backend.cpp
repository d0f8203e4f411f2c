// The only file that includes the JACK client library.
#include "midi_virtual/jack_backend.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/thread.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/wall_clock.hpp"
#include "midi_virtual/byte_ring.hpp"
#include "midi_virtual/inbound_queue.hpp"
#include "midi_virtual/realtime_priority.hpp"

#if defined(__SANITIZE_THREAD__)
// libjack is not instrumented, and JACK orders its clients' cycles through the server
// (semaphores in another process), which ThreadSanitizer cannot see. So it would report
// as races the copies through JACK's lock-free ring buffers (outside clients in tests use
// them) and the MIDI events one client writes into a port buffer and another reads in
// the next step of the graph. Only those libjack functions are named: the rest of our side
// of the process callback (the rings, the port table) stays fully checked. The threads of
// a client whose server died are never joined, since such a client cannot be closed (see
// abandon()). PipeWire's libjack shares its buffers with the graph through memory that
// libpipewire maps (pw_memblock_map) and hands over between its own threads, also
// unseen: races on that memory are PipeWire's handover, named by where it was mapped.
// Every program that may talk to JACK links this file, so the suppressions live here,
// once.
extern "C" const char* __tsan_default_suppressions() {
  return "race:jack_ringbuffer_*\n"
         "race:jack_midi_*\n"
         "race:pw_memblock_map\n"
         "thread:libjack.so.0\n";
}
#endif

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The largest message a source takes. Well inside a JACK MIDI port buffer (32 KiB with
// jackd2), and what users of earlier versions could send.
constexpr std::size_t kLargestMessage = 16384 - 1 - 4;
// Per source: several cycles' worth of a full port buffer (a bank dump arriving from
// the network at once), or a dozen of the largest messages.
constexpr std::size_t kSourceRingBytes = std::size_t{256} * 1024;
// A full source ring while the server runs: the callback empties some of it every cycle,
// so emit() waits for room, a few cycles at most, rather than lose the message.
constexpr auto kRoomWait = 200ms;
constexpr auto kRoomPoll = 1ms;
// Shared by every destination of a client: events waiting for the delivery thread.
constexpr std::size_t kInboundSlots = 4096;
constexpr std::size_t kInboundSpillBytes = std::size_t{256} * 1024;
// How long a port change waits for the callback to finish a cycle before it gives up
// and keeps the old table until the client closes (a stalled or dying server).
constexpr auto kCycleWait = 2s;
// A feed's record: kFeedHeader bytes, then the message. The header's first byte says when
// it plays: kAtOnce (in the next cycle, after what came before it) or kAtFrame (at the
// JACK frame count in the next bytes, or at once when that has passed).
constexpr std::uint8_t kAtOnce = 0;
constexpr std::uint8_t kAtFrame = 1;
constexpr std::size_t kFeedHeader = 1 + sizeof(jack_nframes_t);
// A play time further ahead than this is no sender's real latency (a clock that jumped
// under the estimate): such a message plays at once rather than hold its port up.
constexpr std::uint64_t kMostAheadUs = 2'000'000;

// JACK's clock (jack_get_time) against the system clock, in microseconds: what to add to
// a JACK time to have the same moment on the system clock. Read between two readings of
// JACK's clock, so that a preemption between the two clocks' readings is halved.
std::int64_t jack_to_wall_us() noexcept {
  const jack_time_t before = jack_get_time();
  const std::uint64_t wall = wall_clock_us();
  const jack_time_t after = jack_get_time();
  return static_cast<std::int64_t>(wall - before / 2 - after / 2);
}

// The times of one process cycle's frames on the system clock, read once per cycle on
// the process thread, and only when a frame's time is asked for: no lock, no allocation.
class CycleClock {
 public:
  explicit CycleClock(jack_client_t* client) noexcept : client_(client) {}

  // The moment of frame `frame` of this cycle, on the system clock.
  std::uint64_t wall_time_of(jack_nframes_t frame) noexcept {
    if (!read_) {
      first_frame_ = jack_last_frame_time(client_);
      to_wall_ = jack_to_wall_us();
      read_ = true;
    }
    return jack_frames_to_time(client_, first_frame_ + frame) +
           static_cast<std::uint64_t>(to_wall_);
  }

 private:
  jack_client_t* const client_;
  bool read_ = false;
  jack_nframes_t first_frame_ = 0;
  std::int64_t to_wall_ = 0;
};

// libjack prints its complaints (a missing server above all) on standard error, which
// would tear the full-screen console; failures come back as error texts instead.
void ignore_jack_message(const char* /*text*/) {}

// Once per process, before the first client: libjack's complaints go unprinted, and its
// writes to a server that has just died fail with EPIPE instead of raising SIGPIPE,
// whose default action would end the engine (libjack does not ask the system to spare
// it). A disposition the program chose itself is left as it is.
void prepare_libjack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(ignore_jack_message);
    jack_set_info_function(ignore_jack_message);
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      (void)::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::string jack_server_name() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && *name != '\0' ? name : "default";
}

struct ClientCloser {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using ClientPtr = std::unique_ptr<jack_client_t, ClientCloser>;

struct PortNamesFree {
  void operator()(const char** names) const { jack_free(static_cast<void*>(names)); }
};

// What the last JACK client opened said of its process callback's priority; -1 before.
std::atomic<int> callback_priority{-1};
// And the thread that runs it.
std::atomic<bool> process_thread_known{false};
std::atomic<pthread_t> process_thread{};

// The real-time priority of `client`'s process callback; 0 when the server runs its
// clients at normal priority.
int callback_priority_of(jack_client_t* client) {
  return jack_is_realtime(client) != 0 ? std::max(jack_client_real_time_priority(client), 0) : 0;
}

// libjack (jackd2 1.9.21) crashes in jack_client_close for a client whose server has
// died. Such a client is kept, unclosed and still reachable, for the rest of the process:
// a few KiB each time a server goes away.
void abandon(ClientPtr client) {
  static Mutex mutex;
  static auto* const abandoned = new std::vector<jack_client_t*>();  // never freed, on purpose
  MutexLock lock(mutex);
  abandoned->push_back(client.release());
}

// Opens a client on the server, never starting one; the error says why in user words.
Result<ClientPtr> open_client(const std::string& name) {
  prepare_libjack();
  jack_status_t status{};
  ClientPtr client(jack_client_open(name.c_str(), JackNoStartServer, &status));
  if (client) {
    return client;
  }
  const std::string server = "\"" + jack_server_name() + "\"";
  if ((status & JackVersionError) != 0) {
    return Error{"the JACK server " + server + " speaks another protocol version"};
  }
  if ((status & JackServerFailed) != 0) {
    return Error{"no JACK server " + server + " is running"};
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
  return Error{"cannot open a client on the JACK server " + server + " (status " + code + ")"};
}

Error too_large(std::size_t size) {
  return Error{"a message of " + std::to_string(size) +
               " bytes does not fit the JACK output buffer (at most " +
               std::to_string(kLargestMessage) + ")"};
}

// A source's outgoing messages, waiting for the callback: those of emit(), from any
// thread, and those of the source's one feed, whose owner is the ring's only producer.
struct SourcePort {
  SourcePort() : ring(kSourceRingBytes), feed_ring(kSourceRingBytes) {}
  // emit() may come from several threads; the ring takes one producer at a time.
  Mutex producer;
  ByteRing ring;
  ByteRing feed_ring;
  std::atomic<bool> feed_taken{false};  // one feed at a time
};

// What the callback serves. Immutable once published.
struct PortEntry {
  jack_port_t* port = nullptr;
  MidiEndpointRef ref = 0;
  // A JACK output, whose buffer the callback clears every cycle: listeners read an
  // output's buffer as it stands, so one left alone would repeat its last events.
  bool source = false;
  // The source's rings; null for a destination and for a disposed source, which stays
  // silent until the client closes (see JackSession::remove).
  ByteRing* outbound = nullptr;
  ByteRing* feed = nullptr;
};
using PortTable = std::vector<PortEntry>;

// What every session of a backend tells the backend, from its own threads.
struct BackendNews {
  std::atomic<bool> lost{false};  // a server went away under a session
  // Events that JACK delivered and no read procedure will see: the delivery thread fell
  // so far behind that the hand-off had no room.
  std::atomic<std::uint64_t> input_overflows{0};
  // Rung (never from the process callback) when either of the above changed.
  Doorbell bell;
};

// One JACK client with its ports, its process callback and its delivery thread.
class JackSession {
 public:
  static Result<std::shared_ptr<JackSession>> open(const std::string& name,
                                                   std::shared_ptr<BackendNews> news);
  JackSession(const JackSession&) = delete;
  JackSession& operator=(const JackSession&) = delete;
  ~JackSession();

  Status add_destination(MidiEndpointRef ref, std::string_view name, MidiReadProcedure read)
      EXCLUDES(control_, delivery_);
  Result<std::shared_ptr<SourcePort>> add_source(MidiEndpointRef ref, std::string_view name)
      EXCLUDES(control_);
  void remove(MidiEndpointRef ref) EXCLUDES(control_, delivery_);

  bool lost() const { return lost_.load(std::memory_order_acquire); }
  jack_client_t* client() const { return client_.get(); }
  // The first frame of the cycle after the one the callback began last: the earliest a
  // message handed over now can still be played at its frame. Nothing before the first
  // cycle.
  std::optional<jack_nframes_t> next_cycle_frame() const {
    if (!cycle_known_.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    return next_cycle_frame_.load(std::memory_order_acquire);
  }

 private:
  JackSession(ClientPtr client, std::unique_ptr<InboundQueue> inbound,
              std::shared_ptr<BackendNews> news);

  static int process(jack_nframes_t frames, void* self) noexcept;
  // Moves what fits of `ring` (a source's emits) into the output port buffer `buffer`
  // (the callback's), at the cycle's first frame.
  void drain(ByteRing& ring, void* buffer, bool& wrote) noexcept;
  // Moves what is due in this cycle of `ring` (a source's feed records) into `buffer`,
  // each at its frame; what is due later stays, and so does everything behind it.
  void drain_feed(ByteRing& ring, void* buffer, jack_nframes_t first_frame, jack_nframes_t frames,
                  bool& wrote) noexcept;
  static void on_server_gone(void* self) noexcept;
  void deliver_loop(std::optional<int> realtime_priority) EXCLUDES(delivery_);

  Result<jack_port_t*> register_port(std::string_view name, bool input) REQUIRES(control_);
  // Publishes `table` to the callback and retires the one it replaces.
  void publish(PortTable table) REQUIRES(control_);
  // True once the callback has run a cycle that began after this call.
  bool wait_for_cycle() const;

  ClientPtr client_;
  const std::unique_ptr<InboundQueue> inbound_;
  const std::shared_ptr<BackendNews> backend_news_;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> cycles_{0};
  // Stored by the callback as a cycle begins, before it reads the feeds.
  std::atomic<bool> cycle_known_{false};
  std::atomic<jack_nframes_t> next_cycle_frame_{0};
  std::atomic<const PortTable*> live_table_{nullptr};
  // The callback's alone: the message on its way from a source's ring to its port.
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kLargestMessage + kFeedHeader);

  Mutex control_;  // port changes, one at a time; never taken by the callback
  std::unique_ptr<const PortTable> table_ GUARDED_BY(control_);
  std::unordered_set<MidiEndpointRef> endpoints_ GUARDED_BY(control_);  // not yet removed
  std::unordered_map<MidiEndpointRef, std::shared_ptr<SourcePort>> sources_ GUARDED_BY(control_);
  // What the callback may still have seen when a cycle did not come in time.
  std::vector<std::unique_ptr<const PortTable>> retired_tables_ GUARDED_BY(control_);
  std::vector<std::shared_ptr<SourcePort>> retired_sources_ GUARDED_BY(control_);

  Mutex delivery_;  // held while a read procedure runs
  std::unordered_map<MidiEndpointRef, MidiReadProcedure> readers_ GUARDED_BY(delivery_);
  std::thread delivery_thread_;
};

Result<std::shared_ptr<JackSession>> JackSession::open(const std::string& name,
                                                       std::shared_ptr<BackendNews> news) {
  auto client = open_client(name);
  if (!client) {
    return client.error();
  }
  auto inbound = InboundQueue::create(kInboundSlots, kInboundSpillBytes);
  if (!inbound) {
    return inbound.error();
  }
  std::shared_ptr<JackSession> session(
      new JackSession(std::move(*client), std::move(*inbound), std::move(news)));
  jack_client_t* jack = session->client();
  // The plain form: PipeWire's libjack calls no other, and jackd calls it when it is the
  // only one. A second callback could be called after the first, on a disposed session.
  jack_on_shutdown(jack, &JackSession::on_server_gone, session.get());
  if (jack_set_process_callback(jack, &JackSession::process, session.get()) != 0 ||
      jack_activate(jack) != 0) {
    return Error{"cannot activate the JACK client"};
  }
  return session;
}

JackSession::JackSession(ClientPtr client, std::unique_ptr<InboundQueue> inbound,
                         std::shared_ptr<BackendNews> news)
    : client_(std::move(client)),
      inbound_(std::move(inbound)),
      backend_news_(std::move(news)),
      table_(std::make_unique<const PortTable>()) {
  live_table_.store(table_.get(), std::memory_order_release);
  // The read procedures are the data path's first step, so they run at its priority.
  delivery_thread_ = std::thread([this, priority = data_path_realtime_priority(callback_priority_of(
                                            client_.get()))] { deliver_loop(priority); });
}

JackSession::~JackSession() {
  // The callbacks end with the client; the delivery thread then drains and stops. Once
  // deactivated, the client handles no more notifications, and closing it stops libjack's
  // notification thread before its ports (disposed endpoints' included) are freed.
  if (lost()) {
    abandon(std::move(client_));
  } else {
    jack_deactivate(client_.get());
    client_.reset();
  }
  inbound_->stop();
  delivery_thread_.join();
}

int JackSession::process(jack_nframes_t frames, void* self) noexcept {
  auto& session = *static_cast<JackSession*>(self);
  const PortTable& table = *session.live_table_.load(std::memory_order_seq_cst);
  CycleClock clock(session.client());
  const jack_nframes_t first_frame = jack_last_frame_time(session.client());
  session.next_cycle_frame_.store(first_frame + frames, std::memory_order_release);
  session.cycle_known_.store(true, std::memory_order_release);
  bool received = false;
  for (const PortEntry& entry : table) {
    void* buffer = jack_port_get_buffer(entry.port, frames);
    if (!entry.source) {
      const jack_nframes_t count = jack_midi_get_event_count(buffer);
      for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0) {
          if (session.inbound_->push(entry.ref, {event.buffer, event.size},
                                     clock.wall_time_of(event.time))) {
            received = true;
          } else {
            // Lock-free: told to the engine, which warns.
            session.backend_news_->input_overflows.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      continue;
    }
    jack_midi_clear_buffer(buffer);
    if (entry.outbound == nullptr) {
      continue;  // disposed
    }
    bool wrote = false;
    session.drain(*entry.outbound, buffer, wrote);
    session.drain_feed(*entry.feed, buffer, first_frame, frames, wrote);
  }
  if (received) {
    session.inbound_->wake();
  }
  session.cycles_.fetch_add(1, std::memory_order_seq_cst);
  return 0;
}

void JackSession::drain(ByteRing& ring, void* buffer, bool& wrote) noexcept {
  while (const auto size = ring.front_size()) {
    if (jack_midi_max_event_size(buffer) < *size) {
      if (!wrote) {
        ring.discard();  // larger than an empty buffer: it would block the rest
        continue;
      }
      return;  // the rest goes out next cycle
    }
    // Through the callback's own scratch buffer, so that libjack itself writes the port
    // buffer that other clients read.
    if (*size > scratch_.size()) {
      ring.discard();  // emit() and the feeds refuse these; never written
      continue;
    }
    const std::span<std::uint8_t> message(scratch_.data(), *size);
    ring.pop(message);
    // Cannot fail: the room was checked above.
    (void)jack_midi_event_write(buffer, 0, message.data(), message.size());
    wrote = true;
  }
}

void JackSession::drain_feed(ByteRing& ring, void* buffer, jack_nframes_t first_frame,
                             jack_nframes_t frames, bool& wrote) noexcept {
  // Events go into a port buffer in time order: none before the one written last.
  jack_nframes_t at = 0;
  std::array<std::uint8_t, kFeedHeader> header{};
  while (const auto size = ring.front_size()) {
    if (*size < kFeedHeader || *size > scratch_.size()) {
      ring.discard();  // the feeds write no such record
      continue;
    }
    (void)ring.peek_head(header);
    if (header[0] == kAtFrame) {
      jack_nframes_t frame = 0;
      std::memcpy(&frame, header.data() + 1, sizeof frame);
      // Frame counts wrap (after a day at 48 kHz); the difference does not.
      const auto ahead = static_cast<std::int32_t>(frame - first_frame);
      if (ahead >= static_cast<std::int32_t>(frames)) {
        return;  // due in a later cycle, and what is behind it after it
      }
      at = std::max(at, static_cast<jack_nframes_t>(std::max(ahead, 0)));  // passed: at once
    }
    const std::size_t message_size = *size - kFeedHeader;
    if (jack_midi_max_event_size(buffer) < message_size) {
      if (!wrote) {
        ring.discard();  // larger than an empty buffer: it would block the rest
        continue;
      }
      return;  // the rest goes out next cycle
    }
    const std::span<std::uint8_t> record(scratch_.data(), *size);
    ring.pop(record);
    // Cannot fail: the room was checked above, and `at` is within the cycle.
    (void)jack_midi_event_write(buffer, at, record.data() + kFeedHeader, message_size);
    wrote = true;
  }
}

void JackSession::on_server_gone(void* self) noexcept {
  auto& session = *static_cast<JackSession*>(self);
  session.backend_news_->lost.store(true, std::memory_order_release);
  session.backend_news_->bell.ring();
  // Last: once the session reads as lost, its owner may dispose of it at once.
  session.lost_.store(true, std::memory_order_release);
}

void JackSession::deliver_loop(std::optional<int> realtime_priority) {
  pthread_setname_np(pthread_self(), "quorvel-jack-in");
  run_this_thread_at(realtime_priority);
  std::uint64_t overflows_told = 0;
  for (;;) {
    inbound_->wait();
    MutexLock lock(delivery_);
    // Taken under the lock: the analysis cannot see that the lambda runs while it is held.
    auto* const readers = &readers_;
    inbound_->drain(
        [&](std::uint32_t ref, std::span<const std::uint8_t> bytes, std::uint64_t played_us) {
          const auto reader = readers->find(ref);
          if (reader == readers->end()) {
            return;  // removed meanwhile
          }
          try {
            reader->second(bytes, played_us);
          } catch (...) {
            // Nothing may end this thread; the packet is lost.
          }
        });
    // The callback counts what found no room; the watcher hears of it from here, since
    // the callback itself makes no system call for it.
    const std::uint64_t overflows = backend_news_->input_overflows.load(std::memory_order_relaxed);
    if (overflows != overflows_told) {
      overflows_told = overflows;
      backend_news_->bell.ring();
    }
    if (inbound_->stopped()) {
      return;
    }
  }
}

Result<jack_port_t*> JackSession::register_port(std::string_view name, bool input) {
  const std::string port_name = jack_port_short_name(name, input);
  jack_port_t* port = jack_port_register(client_.get(), port_name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         input ? JackPortIsInput : JackPortIsOutput, 0);
  if (port == nullptr) {
    return Error{"cannot register the JACK port \"" + port_name + "\""};
  }
  return port;
}

void JackSession::publish(PortTable table) {
  auto next = std::make_unique<const PortTable>(std::move(table));
  // Sequentially consistent, as are the callback's load of the table, its count of
  // cycles, and wait_for_cycle's first look at that count: release and acquire alone
  // would let this store be ordered after that look, and a cycle that began later still
  // read the table about to be retired.
  live_table_.store(next.get(), std::memory_order_seq_cst);
  std::unique_ptr<const PortTable> previous = std::exchange(table_, std::move(next));
  if (!wait_for_cycle()) {
    retired_tables_.push_back(std::move(previous));
  }
}

bool JackSession::wait_for_cycle() const {
  const std::uint64_t seen = cycles_.load(std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + kCycleWait;
  // Cycles are serial: the count moving past `seen` ends any cycle that began earlier.
  while (cycles_.load(std::memory_order_acquire) == seen) {
    if (lost() || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Status JackSession::add_destination(MidiEndpointRef ref, std::string_view name,
                                    MidiReadProcedure read) {
  {
    MutexLock lock(delivery_);
    readers_.emplace(ref, std::move(read));
  }
  MutexLock lock(control_);
  auto port = register_port(name, true);
  if (!port) {
    MutexLock delivery(delivery_);
    readers_.erase(ref);
    return port.error();
  }
  endpoints_.insert(ref);
  PortTable table = *table_;
  table.push_back({*port, ref, false, nullptr, nullptr});
  publish(std::move(table));
  return {};
}

Result<std::shared_ptr<SourcePort>> JackSession::add_source(MidiEndpointRef ref,
                                                            std::string_view name) {
  MutexLock lock(control_);
  auto port = register_port(name, false);
  if (!port) {
    return port.error();
  }
  auto source = std::make_shared<SourcePort>();
  endpoints_.insert(ref);
  sources_.emplace(ref, source);
  PortTable table = *table_;
  table.push_back({*port, ref, true, &source->ring, &source->feed_ring});
  publish(std::move(table));
  return source;
}

void JackSession::remove(MidiEndpointRef ref) {
  {
    // From here on the read procedure is neither running nor called again.
    MutexLock lock(delivery_);
    readers_.erase(ref);
  }
  MutexLock lock(control_);
  if (endpoints_.erase(ref) == 0) {
    return;
  }
  // The JACK port stays registered until the client closes: a destination is no longer
  // read, a source is kept silent. libjack (1.9.21) walks a client's list of ports on its
  // notification thread, without a lock, each time the server recomputes latencies (after
  // every change of the graph, by any client), while jack_port_unregister erases from that
  // list: unregistering from an active client can free the entry under that walk.
  PortTable table;
  for (const PortEntry& entry : *table_) {
    if (entry.ref != ref) {
      table.push_back(entry);
    } else if (entry.source) {
      table.push_back({entry.port, entry.ref, true, nullptr, nullptr});
    }
  }
  const std::size_t retired_before = retired_tables_.size();
  publish(std::move(table));
  const bool callback_let_go = retired_tables_.size() == retired_before;
  if (const auto source = sources_.find(ref); source != sources_.end()) {
    if (!callback_let_go) {
      retired_sources_.push_back(source->second);
    }
    sources_.erase(source);
  }
}

// A source's feed: its owner is the only producer of the source's feed ring, so a
// message goes in without a lock, an allocation or a wait, with when to play it (a
// header, see kFeedHeader). A full ring is the owner's to handle (see SourceFeed).
class JackFeed final : public SourceFeed {
 public:
  JackFeed(std::shared_ptr<JackSession> session, std::shared_ptr<SourcePort> source)
      : session_(std::move(session)), source_(std::move(source)) {
    jack_client_t* client = session_->client();
    const jack_nframes_t rate = jack_get_sample_rate(client);
    if (rate > 0) {
      cycle_ =
          std::chrono::microseconds(std::uint64_t{jack_get_buffer_size(client)} * 1'000'000 / rate);
    }
    most_ahead_frames_ = kMostAheadUs * rate / 1'000'000;
  }
  JackFeed(const JackFeed&) = delete;
  JackFeed& operator=(const JackFeed&) = delete;
  ~JackFeed() override { source_->feed_taken.store(false, std::memory_order_release); }

  Delivery deliver(std::span<const std::uint8_t> message) noexcept override {
    return push(message, kAtOnce, 0);
  }

  // The play time becomes the JACK frame of that moment; one that the next cycle is too
  // late for plays in it, at once.
  Scheduled deliver_at(std::span<const std::uint8_t> message,
                       std::uint64_t play_at_us) noexcept override {
    const std::optional<jack_nframes_t> next_cycle = session_->next_cycle_frame();
    if (!next_cycle || session_->lost()) {
      return {deliver(message), false};  // before the first cycle; or dropped, as emits are
    }
    jack_client_t* client = session_->client();
    const std::uint64_t at = play_at_us - static_cast<std::uint64_t>(jack_to_wall_us());
    const jack_nframes_t frame = jack_time_to_frames(client, at);
    const auto ahead = static_cast<std::int32_t>(frame - *next_cycle);
    if (ahead < 0) {
      return {push(message, kAtOnce, 0), true};
    }
    if (static_cast<std::uint64_t>(ahead) > most_ahead_frames_) {
      return {push(message, kAtOnce, 0), false};
    }
    return {push(message, kAtFrame, frame), false};
  }
  Error refusal() const override { return too_large(refused_size_); }
  // The callback empties the ring once a cycle.
  std::chrono::microseconds room_period() const override { return cycle_; }

 private:
  Delivery push(std::span<const std::uint8_t> message, std::uint8_t when,
                jack_nframes_t frame) noexcept {
    if (message.empty() || session_->lost()) {
      return Delivery::kDelivered;  // nothing to deliver, or dropped like every emit now
    }
    if (message.size() > kLargestMessage) {
      refused_size_ = message.size();
      return Delivery::kRefused;
    }
    std::array<std::uint8_t, kFeedHeader> header{when};
    std::memcpy(header.data() + 1, &frame, sizeof frame);
    return source_->feed_ring.push(header, message) ? Delivery::kDelivered : Delivery::kFull;
  }

  const std::shared_ptr<JackSession> session_;
  const std::shared_ptr<SourcePort> source_;
  std::size_t refused_size_ = 0;
  std::chrono::microseconds cycle_{1000};
  std::uint64_t most_ahead_frames_ = 0;
};

// An endpoint: which client it belongs to and, for a source, its queue.
struct Endpoint {
  std::shared_ptr<JackSession> session;
  std::shared_ptr<SourcePort> source;
};

class JackBackend final : public MidiBackend {
 public:
  std::string_view api_name() const override { return "JACK"; }
  bool schedules_playback() const override { return true; }

  Result<MidiClientRef> create_client(std::string_view name) override {
    auto session = JackSession::open(std::string(name), news_);
    if (!session) {
      return session.error();
    }
    callback_priority.store(callback_priority_of((*session)->client()), std::memory_order_relaxed);
    process_thread.store(jack_client_thread_id((*session)->client()), std::memory_order_relaxed);
    process_thread_known.store(true, std::memory_order_release);
    news_->lost.store(false, std::memory_order_release);
    MutexLock lock(mutex_);
    const MidiClientRef ref = next_ref_++;
    sessions_.emplace(ref, std::move(*session));
    return ref;
  }

  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override {
    auto session = find_session(client);
    if (!session) {
      return session.error();
    }
    const MidiEndpointRef ref = take_ref();
    if (auto added = (*session)->add_destination(ref, name, std::move(read)); !added) {
      return added.error();
    }
    MutexLock lock(mutex_);
    endpoints_.emplace(ref, Endpoint{*session, nullptr});
    return ref;
  }

  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override {
    auto session = find_session(client);
    if (!session) {
      return session.error();
    }
    const MidiEndpointRef ref = take_ref();
    auto source = (*session)->add_source(ref, name);
    if (!source) {
      return source.error();
    }
    MutexLock lock(mutex_);
    endpoints_.emplace(ref, Endpoint{*session, std::move(*source)});
    return ref;
  }

  Status emit(MidiEndpointRef ref, std::span<const std::uint8_t> message) override {
    auto found = find_source(ref);
    if (!found) {
      return found.error();
    }
    const Endpoint& endpoint = *found;
    if (message.empty() || endpoint.session->lost()) {
      // Nothing to deliver; or no server to deliver to, said once by whoever watches
      // system_lost(), not once per message.
      return {};
    }
    if (message.size() > kLargestMessage) {
      return too_large(message.size());
    }
    MutexLock producer(endpoint.source->producer);
    const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
    while (!endpoint.source->ring.push(message)) {
      if (endpoint.session->lost()) {
        return {};  // gone meanwhile: dropped like every other emit now
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return Error{"the JACK server is not taking messages (output queue full)"};
      }
      std::this_thread::sleep_for(kRoomPoll);
    }
    return {};
  }

  Result<std::unique_ptr<SourceFeed>> open_feed(MidiEndpointRef ref) override {
    auto found = find_source(ref);
    if (!found) {
      return found.error();
    }
    Endpoint& endpoint = *found;
    if (endpoint.source->feed_taken.exchange(true, std::memory_order_acq_rel)) {
      return Error{"source " + std::to_string(ref) + " already has a feed"};
    }
    return std::unique_ptr<SourceFeed>(
        std::make_unique<JackFeed>(std::move(endpoint.session), std::move(endpoint.source)));
  }

  void dispose_endpoint(MidiEndpointRef ref) override {
    Endpoint endpoint;
    {
      MutexLock lock(mutex_);
      const auto found = endpoints_.find(ref);
      if (found == endpoints_.end()) {
        return;
      }
      endpoint = std::move(found->second);
      endpoints_.erase(found);
    }
    endpoint.session->remove(ref);
  }

  void dispose_client(MidiClientRef ref) override {
    std::shared_ptr<JackSession> session;
    {
      MutexLock lock(mutex_);
      const auto found = sessions_.find(ref);
      if (found == sessions_.end()) {
        return;
      }
      session = std::move(found->second);
      sessions_.erase(found);
    }
    // Closed here, outside the lock, unless an endpoint of it is still held.
    session.reset();
  }

  Result<MidiEndpointList> list_endpoints() override {
    std::shared_ptr<JackSession> session = any_live_session();
    ClientPtr own;
    jack_client_t* client = session ? session->client() : nullptr;
    if (client == nullptr) {
      auto opened = open_client(std::string(kListerName));
      if (!opened) {
        return opened.error();
      }
      own = std::move(*opened);
      client = own.get();
    }
    MidiEndpointList list;
    // JACK's outputs are what applications read (sources), its inputs destinations.
    list.sources = port_names(client, JackPortIsOutput);
    list.destinations = port_names(client, JackPortIsInput);
    return list;
  }

  bool system_lost() const override { return news_->lost.load(std::memory_order_acquire); }
  const Doorbell* news() const override { return &news_->bell; }
  std::uint64_t input_overflows() const override {
    return news_->input_overflows.load(std::memory_order_relaxed);
  }

  bool system_available() override {
    if (!jack_server_running()) {
      return false;
    }
    news_->lost.store(false, std::memory_order_release);  // found again: the loss is answered
    return true;
  }

 private:
  static constexpr std::string_view kListerName = "Quorvel";

  static std::vector<std::optional<std::string>> port_names(jack_client_t* client,
                                                            unsigned long flags) {
    std::vector<std::optional<std::string>> names;
    const std::unique_ptr<const char*, PortNamesFree> ports(
        jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags));
    for (const char** name = ports.get(); name != nullptr && *name != nullptr; ++name) {
      names.emplace_back(**name != '\0' ? std::optional<std::string>(*name) : std::nullopt);
    }
    return names;
  }

  // A copy of the endpoint `ref`, which must be a source.
  Result<Endpoint> find_source(MidiEndpointRef ref) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto found = endpoints_.find(ref);
    if (found == endpoints_.end() || !found->second.source) {
      return Error{"no source " + std::to_string(ref)};
    }
    return found->second;
  }

  MidiEndpointRef take_ref() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return next_ref_++;
  }

  Result<std::shared_ptr<JackSession>> find_session(MidiClientRef ref) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto found = sessions_.find(ref);
    if (found == sessions_.end()) {
      return Error{"no client " + std::to_string(ref)};
    }
    return found->second;
  }

  std::shared_ptr<JackSession> any_live_session() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (const auto& [ref, session] : sessions_) {
      if (!session->lost()) {
        return session;
      }
    }
    return nullptr;
  }

  // Shared with every session: `lost` is set by a client's shutdown notice and cleared
  // when a client opens again; overflows only grow.
  const std::shared_ptr<BackendNews> news_ = std::make_shared<BackendNews>();

  Mutex mutex_;  // the maps only; never held while JACK is called
  MidiEndpointRef next_ref_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<MidiClientRef, std::shared_ptr<JackSession>> sessions_ GUARDED_BY(mutex_);
  std::unordered_map<MidiEndpointRef, Endpoint> endpoints_ GUARDED_BY(mutex_);
};

}  // namespace

std::optional<int> jack_client_callback_priority() {
  const int priority = callback_priority.load(std::memory_order_relaxed);
  return priority >= 0 ? std::optional<int>(priority) : std::nullopt;
}

std::optional<pthread_t> jack_client_process_thread() {
  if (!process_thread_known.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  return process_thread.load(std::memory_order_relaxed);
}

std::string jack_port_short_name(std::string_view endpoint, bool destination) {
  return std::string(endpoint) + (destination ? " in" : " out");
}

std::shared_ptr<MidiBackend> make_jack_backend() { return std::make_shared<JackBackend>(); }

bool jack_server_running() { return open_client("Quorvel-probe").has_value(); }

MidiSystemFacts probe_jack_system() {
  prepare_libjack();
  // PipeWire's libjack says so in its version text ("3.0.0.0 (using PipeWire 0.3.65)").
  const char* version = jack_get_version_string();
  const bool pipewire =
      version != nullptr && std::string_view(version).find("PipeWire") != std::string_view::npos;
  return {.kind = pipewire ? MidiSystemFacts::Kind::kPipeWireJack : MidiSystemFacts::Kind::kJack,
          .jack_server = jack_server_name(),
          .answering = jack_server_running()};
}

}  // namespace quorvel
