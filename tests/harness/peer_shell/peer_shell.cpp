#include "harness/peer_shell/peer_shell.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/quorvel_app.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "base/write_all.hpp"
#include "commands/command_interpreter.hpp"
#include "console_log/console_log.hpp"
#include "harness/hex_bytes.hpp"
#include "harness/monotonic_clock.hpp"
#include "harness/peer_shell/peer_options.hpp"
#include "harness/peer_shell/timed_memory_backend.hpp"
#include "harness/sysex_message.hpp"
#include "harness/thread_cpu.hpp"
#include "harness/udp_counters.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

// Generous: the threads end within a receive time-out or as their devices go, but a
// sanitizer build on a busy machine is slow.
constexpr auto kShutdownWait = 30s;
// With --log quiet, the engine's console lines that are shown; more would only flood.
constexpr std::uint64_t kQuietLinesShown = 8;
// The first message of a play is due this long after the command, not at once.
constexpr std::int64_t kPlayLeadNs = 2'000'000;

// Everything to `fd` in one piece: several threads print, and a reader must get whole
// lines at once. A reader that is gone loses them.
void write_whole(int fd, std::string_view text) { (void)write_all(fd, text); }

// One output line: line breaks inside written as "\n".
std::string as_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> all;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    all.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return all;
}

// The peer's standard output and the engine's log channel, drained by a thread of its
// own. With PeerLog::kAll replies go through the log channel, so that they follow every
// console line logged before them; with kQuiet they go straight to standard output and
// the console lines to standard error. Every member may be called from any thread.
class PeerOutput {
 public:
  explicit PeerOutput(PeerLog log) : log_(log) {
    auto channel = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    set_log_tx(std::move(channel.sender));
    drain_ = std::thread(
        [this, receiver = std::move(channel.receiver)]() mutable { drain(std::move(receiver)); });
  }
  PeerOutput(const PeerOutput&) = delete;
  PeerOutput& operator=(const PeerOutput&) = delete;
  ~PeerOutput() { finish(); }

  void reply(std::string_view line) {
    if (log_ == PeerLog::kAll) {
      send_log(LogMessage::plain(std::string(line)));
    } else {
      write_whole(STDOUT_FILENO, as_line(line));
    }
  }

  // Closes the log channel and waits until everything logged is out.
  void finish() {
    if (!drain_.joinable()) {
      return;
    }
    // A sender whose receiver is gone: later lines are dropped, and the drain's channel
    // closes as its only sender goes.
    set_log_tx(make_bounded_channel<LogMessage>(1).sender);
    drain_.join();
    if (const std::uint64_t lines = lines_.load();
        log_ == PeerLog::kQuiet && lines > kQuietLinesShown) {
      write_whole(STDERR_FILENO,
                  "[peer] ... " + std::to_string(lines) + " engine console lines in all\n");
    }
  }

 private:
  void drain(LogReceiver log) {
    while (auto message = log.recv()) {
      if (log_ == PeerLog::kAll) {
        write_whole(STDOUT_FILENO, as_line(message->text));
      } else if (lines_.fetch_add(1) < kQuietLinesShown) {
        write_whole(STDERR_FILENO, "[peer] " + as_line(strip_ansi(message->text)));
      }
    }
  }

  const PeerLog log_;
  std::atomic<std::uint64_t> lines_{0};
  std::thread drain_;
};

struct PlayRequest {
  std::string port;
  std::uint64_t rate = 0;
  std::uint64_t count = 0;
  std::size_t size = 3;
};

class PeerShell {
 public:
  PeerShell(PeerOptions options, PeerOutput& output)
      : options_(std::move(options)), output_(output) {}
  PeerShell(const PeerShell&) = delete;
  PeerShell& operator=(const PeerShell&) = delete;
  ~PeerShell() { stop_players(); }

  // The MIDI system, the application and its ports (or the whole start-up sequence).
  Status start() {
    std::shared_ptr<MidiBackend> backend;
    if (options_.backend == PeerBackend::kMemory) {
      timed_ = std::make_shared<TimedMemoryBackend>(std::make_shared<MemoryBackend>("Memory"));
      backend = timed_;
    } else {
      backend = make_jack_midi_backend();
    }
    app_.emplace(std::move(backend));
    app_->monitor.monitor_enabled->store(options_.monitor);
    for (const std::string& filter : options_.filters) {
      app_->monitor.active_filters->insert(filter);
    }
    if (!options_.config_file.empty()) {
      auto loaded = app_->load_config(options_.config_file, QuorvelApp::MissingConfig::kReport);
      return loaded ? Status{} : Status{loaded.error()};
    }
    DispatcherSetup dispatcher;
    for (const PeerPortSpec& port : options_.ports) {
      if (Status opened = open_port(port, dispatcher); !opened) {
        return Error{"port " + port.name + ": " + opened.error().text};
      }
    }
    return app_->start_dispatcher(std::move(dispatcher));
  }

  // Reads commands until "quit" or the end of input.
  void serve() {
    for (std::string line; std::getline(std::cin, line);) {
      const std::string_view command = trim(line);
      if (command == "quit") {
        return;
      }
      if (!command.empty()) {
        run_command(command);
      }
    }
  }

  // The engine's shutdown of its data path; the exit status.
  int quit() {
    stop_players();
    app_->test_loop_stop->store(true);
    if (app_->discovery) {
      app_->discovery->shutdown();
    }
    app_->close_ports();
    if (!detached_loops().wait_until_released(kShutdownWait)) {
      output_.reply("error: a thread of the engine did not end");
      return 1;
    }
    return 0;
  }

 private:
  // Opens the port by the engine's rules; an error when it did not come up as asked.
  Status open_port(const PeerPortSpec& port, DispatcherSetup& dispatcher) {
    const MidiPortConfig config{.mode = port.local ? "" : port.mode,
                                .loopback = port.local ? "" : (port.loopback ? "on" : "off"),
                                .network = port.local ? "local" : options_.address,
                                .timing = port.local ? "" : options_.timing};
    auto opened = app_->open_port(port.name, config, dispatcher);
    if (!opened) {
      return opened.error();
    }
    const auto mode = DeviceMode::from_str(port.mode);
    switch (opened->kind) {
      case PortOutcome::Kind::kLocal:
      case PortOutcome::Kind::kOpened:
        return expect_device(port.name);
      case PortOutcome::Kind::kSkipped:
        // A disabled port gets nothing, as asked; any other skip is not what was asked.
        return mode && *mode == DeviceMode::OFF ? Status{} : Status{Error{opened->reason}};
      case PortOutcome::Kind::kDegraded:
        return Error{"no network: the port runs loopback-only"};
      case PortOutcome::Kind::kFailed:
        return Error{opened->reason};
    }
    return {};
  }

  Status expect_device(const std::string& name) const {
    if (app_->midi_manager()->read()->get_device_status(name) != kDeviceActive) {
      return Error{"no device (see the lines above)"};
    }
    return {};
  }

  void run_command(std::string_view line) {
    const std::vector<std::string_view> words = split_words(line);
    const std::string_view verb = words.front();
    if (verb == "peers") {
      std::string peers = "peers";
      if (app_->discovery) {
        for (const std::string& ip : app_->discovery->get_unique_peer_ips()) {
          peers += " " + ip;
        }
      }
      output_.reply(peers);
    } else if (verb == "cpu") {
      output_.reply("cpu " + std::to_string(clock_ns(CLOCK_PROCESS_CPUTIME_ID)) + " " +
                    std::to_string(monotonic_ns()));
    } else if (verb == "threads") {
      std::string out = "threads";
      for (const ThreadCpu& thread : threads_cpu()) {
        out += " " + thread.id + ":" + thread.name + ":" + std::to_string(thread.seconds);
      }
      output_.reply(out);
    } else if (verb == "steady") {
      // Summed over the senders of steady ports.
      std::uint64_t played = 0;
      std::uint64_t late = 0;
      for (const SteadySenders::Sender& sender : app_->steady_senders->senders()) {
        played += sender.played;
        late += sender.late;
      }
      output_.reply("steady " + std::to_string(played) + " " + std::to_string(late));
    } else if (verb == "udp") {
      const UdpDrops now = read_udp_drops();
      output_.reply(
          "udp InErrors=" + std::to_string(now.in_errors - udp_at_start_.in_errors) +
          " RcvbufErrors=" + std::to_string(now.receive_buffer - udp_at_start_.receive_buffer) +
          " SndbufErrors=" + std::to_string(now.send_buffer - udp_at_start_.send_buffer));
    } else if (is_application_word(verb)) {
      if (Status done = play_application(verb, line, words); !done) {
        output_.reply("error: " + done.error().text);
      }
    } else {
      process_command(*app_, line);
      output_.reply("end");  // after the command's own lines, on the same channel
    }
  }

  static bool is_application_word(std::string_view verb) {
    return verb == "send" || verb == "play" || verb == "sends" || verb == "expect" ||
           verb == "progress" || verb == "arrivals";
  }

  // The words in which the peer plays the applications of the in-memory system.
  Status play_application(std::string_view verb, std::string_view line,
                          const std::vector<std::string_view>& words) {
    if (!timed_) {
      return Error{std::string(verb) + " needs the memory backend"};
    }
    if (verb == "send") {
      return send_as_application(line.substr(line.find(' ') + 1));
    }
    if (words.size() < 2) {
      return Error{std::string(verb) + " NAME ..."};
    }
    const std::string port(words[1]);
    if (verb == "play") {
      return start_play(words);
    }
    if (verb == "sends") {
      const auto times = timed_->sends(port).times();
      std::string out = "sends " + port + " " + std::to_string(times.size());
      for (const std::int64_t time : times) {
        out += " " + std::to_string(time);
      }
      output_.reply(out);
    } else if (verb == "expect") {
      timed_->arrivals(port).reset();
      output_.reply("expecting " + port);
    } else if (verb == "progress") {
      const SequenceChecker checker = timed_->arrivals(port).checker();
      output_.reply("progress " + port + " " + std::to_string(checker.received()) + " " +
                    std::to_string(checker.faults()));
    } else if (verb == "arrivals") {
      const auto arrivals = timed_->arrivals(port).arrivals();
      std::string out = "arrivals " + port + " " + std::to_string(arrivals.size());
      for (const ArrivalLog::Arrival& arrival : arrivals) {
        out += " " + std::to_string(arrival.sequence) + ":" + std::to_string(arrival.time_ns);
      }
      output_.reply(out);
    }
    return {};
  }

  Status send_as_application(std::string_view request) {
    const std::size_t colon = request.rfind(':');
    if (colon == std::string_view::npos) {
      return Error{"send NAME: HEX..."};
    }
    const std::string name(request.substr(0, colon));
    auto bytes = parse_hex_bytes(request.substr(colon + 1));
    if (!bytes) {
      return bytes.error();
    }
    if (!timed_->deliver(name, *bytes)) {
      return Error{"no destination " + name};
    }
    return {};
  }

  Status start_play(const std::vector<std::string_view>& words) {
    const auto rate = words.size() > 2 ? parse_number(words[2]) : std::nullopt;
    const auto count = words.size() > 3 ? parse_number(words[3]) : std::nullopt;
    const auto size = words.size() > 4 ? parse_number(words[4]) : std::optional<std::uint64_t>(3);
    if (!rate || !count || !size || *rate == 0 || *size < 3) {
      return Error{"play NAME RATE COUNT [SIZE]"};
    }
    PlayRequest request{
        .port = std::string(words[1]), .rate = *rate, .count = *count, .size = *size};
    if (request.size == 3) {
      timed_->sends(request.port).reset();
    }
    try {
      players_.emplace_back([this, request = std::move(request)] { play(request); });
    } catch (const std::system_error& error) {
      return Error{std::string("cannot start a player: ") + error.what()};
    }
    return {};
  }

  // Plays the part of an application: message k enters the port's destination at
  // start + k / rate.
  void play(const PlayRequest& request) {
    // Precise pacing: the default 50 us timer slack would bunch the messages.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::vector<std::uint8_t> sysex = sysex_message(request.size);
    const std::int64_t start = monotonic_ns() + kPlayLeadNs;
    std::int64_t worst_lag = 0;
    for (std::uint64_t k = 0; k < request.count && !stop_players_.load(); ++k) {
      const auto due = start + static_cast<std::int64_t>(
                                   k * static_cast<std::uint64_t>(kNanosPerSecond) / request.rate);
      if (monotonic_ns() < due) {
        sleep_until_ns(due);
      }
      worst_lag = std::max(worst_lag, monotonic_ns() - due);
      const bool delivered = request.size == 3 ? timed_->deliver(request.port, sequence_message(k))
                                               : timed_->deliver(request.port, sysex);
      if (!delivered) {
        output_.reply("error: no destination " + request.port);
        return;
      }
    }
    output_.reply("played " + request.port + " " + std::to_string(worst_lag));
  }

  void stop_players() {
    stop_players_.store(true);
    for (std::thread& player : players_) {
      player.join();
    }
    players_.clear();
  }

  const PeerOptions options_;
  PeerOutput& output_;
  const UdpDrops udp_at_start_ = read_udp_drops();
  std::shared_ptr<TimedMemoryBackend> timed_;  // null with the real backend
  std::optional<QuorvelApp> app_;
  std::atomic<bool> stop_players_{false};
  std::vector<std::thread> players_;  // started and joined by the main thread
};

}  // namespace

int run_peer_shell(std::string_view program, std::span<const char* const> arguments) {
  auto options = parse_peer_options(arguments);
  if (!options) {
    std::cerr << program << ": " << options.error().text << "\nusage: " << program << " "
              << kPeerUsage << "\n";
    return 2;
  }
  // A reader that stops reading must not kill the peer halfway through its shutdown.
  ::signal(SIGPIPE, SIG_IGN);

  PeerOutput output(options->log);
  int status = 0;
  {
    PeerShell shell(std::move(*options), output);
    if (Status started = shell.start(); !started) {
      output.reply("error: " + started.error().text);
      status = 1;
    } else {
      output.reply("ready");
      shell.serve();
      status = shell.quit();
    }
  }
  output.finish();
  return status;
}

}  // namespace quorvel::testing_support
