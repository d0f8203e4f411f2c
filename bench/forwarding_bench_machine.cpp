#include "forwarding_bench_machine.hpp"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/quorvel_app.hpp"
#include "base/mutex.hpp"
#include "child_output.hpp"
#include "console_log/console_log.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "midi_virtual/rtmidi_backend.hpp"
#include "monotonic_clock.hpp"
#include "reply_text.hpp"
#include "sequence_message.hpp"
#include "thread_cpu.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

// Send and arrival times are kept for runs that fit the sequence space (the latency run
// has 10,100 messages); longer runs are only checked.
constexpr std::size_t kTimedCapacity = kSequenceSpace;
// The engine's console lines that are shown; more would only flood the terminal.
constexpr std::uint64_t kLogLinesShown = 8;
// The first message of a play is due this long after the command, not at once.
constexpr std::int64_t kPlayLeadNs = 2'000'000;

struct MachineOptions {
  char side = '?';
  std::string backend;
  std::string address;
};

Result<MachineOptions> parse_options(std::span<char* const> arguments) {
  MachineOptions options;
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string_view flag = arguments[i];
    const std::string_view value = arguments[i + 1];
    if (flag == "--side" && (value == "a" || value == "b")) {
      options.side = value.front();
    } else if (flag == "--backend" && (value == "memory" || value == "jack")) {
      options.backend = value;
    } else if (flag == "--address") {
      options.address = value;
    } else if (flag != "--role") {
      return Error{"bad argument " + std::string(flag) + " " + std::string(value)};
    }
  }
  if (options.side == '?' || options.backend.empty() || options.address.empty()) {
    return Error{"needs --side a|b --backend memory|jack --address IPV4"};
  }
  return options;
}

// What machine B's port source emitted, checked against the expected sequence and timed.
class ArrivalLog {
 public:
  struct Arrival {
    std::uint32_t sequence = 0;
    std::int64_t time_ns = 0;
  };

  ArrivalLog() { arrivals_.reserve(kTimedCapacity); }

  void take(std::span<const std::uint8_t> message, std::int64_t time_ns) {
    MutexLock lock(mutex_);
    if (checker_.take(message) && arrivals_.size() < kTimedCapacity) {
      arrivals_.push_back({*message_sequence(message), time_ns});
    }
  }

  void reset() {
    MutexLock lock(mutex_);
    checker_ = {};
    arrivals_.clear();
  }

  SequenceChecker checker() const {
    MutexLock lock(mutex_);
    return checker_;
  }

  std::vector<Arrival> arrivals() const {
    MutexLock lock(mutex_);
    return arrivals_;
  }

 private:
  mutable Mutex mutex_;
  SequenceChecker checker_ GUARDED_BY(mutex_);
  std::vector<Arrival> arrivals_ GUARDED_BY(mutex_);  // in-order arrivals only
};

// When each message entered machine A's destination read procedure, by sequence number.
class SendLog {
 public:
  SendLog() : times_(kTimedCapacity, 0) {}

  void take(std::span<const std::uint8_t> packet, std::int64_t time_ns) {
    // The player delivers one message per packet.
    if (const auto sequence = message_sequence(packet)) {
      MutexLock lock(mutex_);
      times_[*sequence] = time_ns;
      count_ = std::max<std::size_t>(count_, *sequence + 1);
    }
  }

  void reset() {
    MutexLock lock(mutex_);
    std::fill(times_.begin(), times_.end(), 0);
    count_ = 0;
  }

  // Times of sequence numbers 0 up to the highest seen (0: not seen).
  std::vector<std::int64_t> times() const {
    MutexLock lock(mutex_);
    return {times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(count_)};
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::int64_t> times_ GUARDED_BY(mutex_);
  std::size_t count_ GUARDED_BY(mutex_) = 0;
};

// The in-memory MIDI system with a clock at both ends of the engine's path: a packet is
// timed as it enters a destination's read procedure, a message as the engine emits it
// from a source. Everything else is the MemoryBackend's.
class TimedMemoryBackend final : public MidiBackend {
 public:
  explicit TimedMemoryBackend(std::shared_ptr<MemoryBackend> memory) : memory_(std::move(memory)) {}

  std::string_view api_name() const override { return memory_->api_name(); }
  Result<MidiClientRef> create_client(std::string_view name) override {
    return memory_->create_client(name);
  }
  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override {
    return memory_->create_destination(
        client, name, [this, read = std::move(read)](std::span<const std::uint8_t> packet) {
          sends_.take(packet, monotonic_ns());
          read(packet);
        });
  }
  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override {
    return memory_->create_source(client, name);
  }
  Status emit(MidiEndpointRef source, std::span<const std::uint8_t> message) override {
    const std::int64_t emitted_at = monotonic_ns();
    Status emitted = memory_->emit(source, message);
    if (emitted) {
      arrivals_.take(message, emitted_at);
    }
    return emitted;
  }
  void dispose_endpoint(MidiEndpointRef endpoint) override { memory_->dispose_endpoint(endpoint); }
  void dispose_client(MidiClientRef client) override { memory_->dispose_client(client); }
  Result<MidiEndpointList> list_endpoints() override { return memory_->list_endpoints(); }

  SendLog& sends() { return sends_; }
  ArrivalLog& arrivals() { return arrivals_; }

 private:
  const std::shared_ptr<MemoryBackend> memory_;
  SendLog sends_;
  ArrivalLog arrivals_;
};

// Shows the engine's first console lines on standard error and counts the rest.
void drain_console(LogReceiver log, char side,
                   const std::shared_ptr<std::atomic<std::uint64_t>>& count) {
  while (auto message = log.recv()) {
    if (count->fetch_add(1) < kLogLinesShown) {
      std::fprintf(stderr, "[machine %c] %s\n", side, strip_ansi(message->text).c_str());
    }
  }
}

// This namespace's UDP drop counters (/proc/net is the reader's namespace's): where
// datagrams were dropped, if they were.
struct UdpDrops {
  std::uint64_t in_errors = 0;
  std::uint64_t receive_buffer = 0;
  std::uint64_t send_buffer = 0;
};

UdpDrops read_udp_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::vector<std::string> names;
  UdpDrops drops;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Udp: ")) {
      continue;
    }
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string name; fields >> name;) {
        names.push_back(name);
      }
      continue;
    }
    for (const std::string& name : names) {
      std::uint64_t value = 0;
      fields >> value;
      if (name == "InErrors") {
        drops.in_errors = value;
      } else if (name == "RcvbufErrors") {
        drops.receive_buffer = value;
      } else if (name == "SndbufErrors") {
        drops.send_buffer = value;
      }
    }
    break;
  }
  return drops;
}

class Machine {
 public:
  explicit Machine(MachineOptions options) : options_(std::move(options)) {}

  Status open() {
    udp_at_start_ = read_udp_drops();
    auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    set_log_tx(std::move(log.sender));
    if (Status started = start_detached_thread(
            [log = std::move(log.receiver), side = options_.side, count = log_lines_]() mutable {
              drain_console(std::move(log), side, count);
            });
        !started) {
      return started;
    }

    std::shared_ptr<MidiBackend> backend;
    if (options_.backend == "memory") {
      memory_ = std::make_shared<MemoryBackend>("Memory");
      timed_ = std::make_shared<TimedMemoryBackend>(memory_);
      backend = timed_;
    } else {
      backend = make_jack_midi_backend();
    }
    app_.emplace(std::move(backend));
    return open_port();
  }

  // Reads commands until "quit" or the end of input.
  void serve() {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") {
        return;
      }
      if (Status done = run_command(line); !done) {
        reply("error: " + done.error().text);
      }
    }
  }

  // Stops the dispatcher and lets go of the devices (which ends the forwarding thread
  // and closes the MIDI system's clients) before the process ends.
  void shut_down() {
    if (app_) {
      app_->close_ports();
    }
    if (const std::uint64_t lines = log_lines_->load(); lines > kLogLinesShown) {
      std::fprintf(stderr, "[machine %c] ... %llu engine console lines in all\n", options_.side,
                   static_cast<unsigned long long>(lines));
    }
  }

 private:
  // Port "bench" opened by the engine's own start-up rules: TX on side a, RX on b. The
  // engine runs one dispatcher whenever it has a transport, receiving or not.
  Status open_port() {
    const MidiPortConfig port{
        .mode = options_.side == 'a' ? "tx" : "rx", .loopback = "off", .network = options_.address};
    DispatcherSetup dispatcher;
    auto opened = app_->open_port(std::string(kBenchPort), port, dispatcher);
    if (!opened) {
      return opened.error();
    }
    if (opened->kind != PortOutcome::Kind::kOpened) {
      return Error{"port " + std::string(kBenchPort) + " did not open: " + opened->reason};
    }
    return app_->start_dispatcher(std::move(dispatcher));
  }

  Status run_command(std::string_view line) {
    const std::size_t blank = line.find(' ');
    const std::string_view command = line.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    if (command == "cpu") {
      reply("cpu " + std::to_string(clock_ns(CLOCK_PROCESS_CPUTIME_ID)) + " " +
            std::to_string(monotonic_ns()));
      return {};
    }
    if (command == "threads") {
      std::string out = "threads";
      for (const ThreadCpu& thread : threads_cpu()) {
        out += " " + thread.id + ":" + thread.name + ":" + std::to_string(thread.seconds);
      }
      reply(std::move(out));
      return {};
    }
    if (command == "udp") {
      const UdpDrops now = read_udp_drops();
      reply("udp InErrors=" + std::to_string(now.in_errors - udp_at_start_.in_errors) +
            " RcvbufErrors=" + std::to_string(now.receive_buffer - udp_at_start_.receive_buffer) +
            " SndbufErrors=" + std::to_string(now.send_buffer - udp_at_start_.send_buffer));
      return {};
    }
    if (command == "play" && timed_ && options_.side == 'a') {
      const std::size_t middle = rest.find(' ');
      const auto rate = parse_number(rest.substr(0, middle));
      const auto count =
          middle == std::string_view::npos ? std::nullopt : parse_number(rest.substr(middle + 1));
      if (!rate || !count || *rate == 0) {
        return Error{"play RATE COUNT"};
      }
      return play(*rate, *count);
    }
    if (command == "sends" && timed_ && options_.side == 'a') {
      const auto sends = timed_->sends().times();
      std::string out = "sends " + std::to_string(sends.size()) + "\n";
      for (const std::int64_t time : sends) {
        out += std::to_string(time);
        out += '\n';
      }
      write_out(out);
      return {};
    }
    if (timed_ && command == "expect") {
      timed_->arrivals().reset();
      reply("expecting");
      return {};
    }
    if (timed_ && command == "progress") {
      const SequenceChecker checker = timed_->arrivals().checker();
      reply("progress " + std::to_string(checker.received()) + " " +
            std::to_string(checker.faults()));
      return {};
    }
    if (timed_ && command == "arrivals") {
      const auto arrivals = timed_->arrivals().arrivals();
      std::string out = "arrivals " + std::to_string(arrivals.size()) + "\n";
      for (const ArrivalLog::Arrival& arrival : arrivals) {
        out += std::to_string(arrival.sequence);
        out += ' ';
        out += std::to_string(arrival.time_ns);
        out += '\n';
      }
      write_out(out);
      return {};
    }
    return Error{"unknown command for this machine: " + std::string(line)};
  }

  // Plays the part of an application: message k enters the port's destination at
  // start + k / rate. A message that is already due is played at once, so a late wake-up
  // shows as a short burst, never as fewer messages.
  Status play(std::uint64_t rate, std::uint64_t count) {
    timed_->sends().reset();
    const std::int64_t start = monotonic_ns() + kPlayLeadNs;
    std::int64_t worst_lag = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto due =
          start + static_cast<std::int64_t>(k * static_cast<std::uint64_t>(kNanosPerSecond) / rate);
      if (monotonic_ns() < due) {
        sleep_until_ns(due);
      }
      worst_lag = std::max(worst_lag, monotonic_ns() - due);
      if (!memory_->deliver(kBenchPort, sequence_message(k))) {
        return Error{"no destination " + std::string(kBenchPort)};
      }
    }
    reply("played " + std::to_string(worst_lag));
    return {};
  }

  const MachineOptions options_;
  std::shared_ptr<std::atomic<std::uint64_t>> log_lines_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<MemoryBackend> memory_;      // null with the real backend
  std::shared_ptr<TimedMemoryBackend> timed_;  // null with the real backend
  std::optional<QuorvelApp> app_;              // the monitor stays off, as in a normal run
  UdpDrops udp_at_start_;                      // the namespace's counters when this machine started
};

}  // namespace

bool is_machine_role(std::span<char* const> arguments) {
  return arguments.size() >= 2 && std::string_view(arguments[0]) == "--role" &&
         std::string_view(arguments[1]) == kMachineRole;
}

int run_machine(std::span<char* const> arguments) {
  auto options = parse_options(arguments);
  if (!options) {
    reply("error: " + options.error().text);
    return 2;
  }
  // Precise pacing of the plays: the default 50 us timer slack would bunch them.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Machine machine(std::move(*options));
  if (Status opened = machine.open(); !opened) {
    reply("error: " + opened.error().text);
    std::fflush(stderr);
    ::_exit(1);
  }
  reply("ready");
  machine.serve();
  machine.shut_down();
  std::fflush(stderr);
  // Detached engine threads may still be winding down: no static destructors under them.
  ::_exit(0);
}

}  // namespace quorvel::bench
