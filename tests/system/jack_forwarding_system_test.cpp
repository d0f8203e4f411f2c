// MIDI from an application on one machine to an application on another, end to end:
// two simulated machines on one LAN, one private JACK server that both reach, an engine
// (forwarding_peer) on each, and outside JACK clients playing the music applications.
// Every JACK port an engine makes is found by listing the server's ports before and
// after that engine starts: all engines call their client "Quorvel", and JACK renames
// the later ones.
//
// Needs root (network namespaces), jackd and the JACK tools; skips with the reason
// otherwise. Waits are generous and only bound a wait: nothing here asserts on a time.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "console_log/console_log.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "harness/sequence_message.hpp"
#include "harness/sysex_message.hpp"
#include "harness/tree_paths.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "midi_virtual/jack_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::JackMidiPeer;
using testing_support::JackPortInfo;
using testing_support::JackServer;
using testing_support::NetworkLab;
using testing_support::SequenceChecker;
using Bytes = std::vector<std::uint8_t>;

const std::string kForwardingPeer = testing_support::built_path(FORWARDING_PEER_BINARY);
// Sanitizer builds on a loaded two-core machine: these bound waits, they measure nothing.
constexpr auto kStartWait = 60s;
constexpr auto kMessageWait = 15s;
constexpr auto kQuitWait = 45s;

const Bytes kNoteOn{0x90, 0x3C, 0x64};
const Bytes kClock{0xF8};

// One forwarding_peer process: its standard input for commands, its output (standard
// output and error) collected line by line. The destructor quits it, kills it when it
// does not end, and reaps it.
class EngineProcess {
 public:
  static Result<std::unique_ptr<EngineProcess>> start(const std::vector<std::string>& command) {
    auto child =
        start_piped({.program = command.front(), .arguments = {command.begin() + 1, command.end()}},
                    /*error_to_output=*/true);
    if (!child) {
      return child.error();
    }
    return std::unique_ptr<EngineProcess>(
        new EngineProcess(child->pid, std::move(child->input), std::move(child->output)));
  }

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  ~EngineProcess() {
    if (!exit_status_) {
      (void)quit(kQuitWait);
    }
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      exit_status_ = wait_for_child(pid_);
    }
    reader_.join();  // the output closes with the process
  }

  void command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(input_.get(), text.data(), text.size());
  }

  // Sends "quit", closes its input and waits for the end; the exit status, or nullopt
  // while it still runs after `wait`.
  std::optional<int> quit(std::chrono::seconds wait) {
    if (input_) {
      command("quit");
      input_.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return exit_status_;
  }

  // Waits until a line satisfies `match`; false when none does in time or the output ends.
  bool wait_for_line(const std::function<bool(const std::string&)>& match,
                     std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(mutex_);
    for (;;) {
      if (std::any_of(lines_.begin(), lines_.end(), match)) {
        return true;
      }
      if (closed_ || !arrived_.wait_until(mutex_, deadline)) {
        return false;
      }
    }
  }
  bool wait_for_line(const std::string& text, std::chrono::seconds wait) {
    return wait_for_line([&](const std::string& line) { return line == text; }, wait);
  }

  // Sends `line` and waits for the next line that starts with `reply`; nullopt when none
  // comes in time or the output ends.
  std::optional<std::string> ask(const std::string& line, const std::string& reply,
                                 std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(mutex_);
    std::size_t next = lines_.size();
    command(line);
    for (;;) {
      for (; next < lines_.size(); ++next) {
        if (lines_[next].starts_with(reply)) {
          return lines_[next];
        }
      }
      if (closed_ || !arrived_.wait_until(mutex_, deadline)) {
        return std::nullopt;
      }
    }
  }

  // Every line so far, colour sequences removed.
  std::vector<std::string> lines() const {
    MutexLock lock(mutex_);
    return lines_;
  }
  std::string transcript() const {
    std::string all;
    for (const auto& line : lines()) {
      all += "  | " + line + "\n";
    }
    return all;
  }

 private:
  EngineProcess(pid_t pid, UniqueFd input, UniqueFd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {
    reader_ = std::thread([this] { read_output(); });
  }

  void read_output() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      MutexLock lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(strip_ansi(pending.substr(0, end)));
        pending.erase(0, end + 1);
      }
      arrived_.notify_all();
    }
    MutexLock lock(mutex_);
    if (!pending.empty()) {
      lines_.push_back(strip_ansi(pending));
    }
    closed_ = true;
    arrived_.notify_all();
  }

  const pid_t pid_;
  UniqueFd input_;
  const UniqueFd output_;
  std::optional<int> exit_status_;
  std::thread reader_;

  mutable Mutex mutex_;
  CondVar arrived_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// An engine and the JACK ports it made.
struct Engine {
  std::unique_ptr<EngineProcess> process;
  std::vector<JackPortInfo> ports;

  // The full JACK name of port `name`'s destination (applications write into it) or
  // source (applications read from it); empty when the engine made none.
  std::string destination(const std::string& name) const { return find(name, true); }
  std::string source(const std::string& name) const { return find(name, false); }

 private:
  std::string find(const std::string& name, bool input) const {
    for (const auto& port : ports) {
      if (port.name.substr(port.name.find(':') + 1) == jack_port_short_name(name, input) &&
          port.is_input == input) {
        return port.name;
      }
    }
    return {};
  }
};

// The value below which a share `q` of `values` lies (nearest rank); 0 for none.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

bool IsMonitorLine(const std::string& line, std::string_view description,
                   std::string_view port = "midi_sync") {
  return line.find("midi_in ") != std::string::npos && line.find(port) != std::string::npos &&
         line.find(description) != std::string::npos;
}

class JackForwardingTest : public testing::Test {
 protected:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // an engine that has ended must not end the test with it
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated LAN: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    auto server = JackServer::start(Scheduling(), PeriodFrames());
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
  }

  // The server's cycle, in frames at 48 kHz.
  virtual std::uint32_t PeriodFrames() const { return JackServer::kPeriodFrames; }
  virtual testing_support::JackScheduling Scheduling() const {
    return testing_support::JackScheduling::normal;
  }

  // Every engine still running is asked to quit, and must end as it promises.
  void TearDown() override {
    for (auto& engine : engines_) {
      ExpectCleanQuit(*engine);
    }
  }

  // Starts forwarding_peer on `host` with the MIDI system `backend` (jack or memory) and
  // the host's address, and waits until it is ready; null (with a failure) when it is not.
  Engine* StartEngine(std::size_t host, const std::vector<std::string>& arguments,
                      const std::string& backend = "jack") {
    const std::vector<JackPortInfo> before = Ports();
    std::vector<std::string> command = lab_->exec_prefix(host);
    command.insert(command.end(),
                   {kForwardingPeer, "--backend", backend, "--address", lab_->address(host)});
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto process = EngineProcess::start(command);
    if (!process) {
      ADD_FAILURE() << "forwarding_peer: " << process.error().text;
      return nullptr;
    }
    auto engine = std::make_unique<Engine>();
    engine->process = std::move(*process);
    if (!engine->process->wait_for_line("ready", kStartWait)) {
      ADD_FAILURE() << "the engine on host " << host << " did not get ready:\n"
                    << engine->process->transcript();
      return nullptr;
    }
    for (const auto& port : Ports()) {
      const bool known = std::any_of(before.begin(), before.end(), [&](const JackPortInfo& old) {
        return old.name == port.name;
      });
      if (!known) {
        engine->ports.push_back(port);
      }
    }
    engines_.push_back(std::move(engine));
    return engines_.back().get();
  }

  void ExpectCleanQuit(Engine& engine) {
    if (!engine.process) {
      return;
    }
    EXPECT_EQ(engine.process->quit(kQuitWait), 0) << engine.process->transcript();
    EXPECT_TRUE(engine.process->wait_for_line("UDP dispatcher stopped", kMessageWait))
        << engine.process->transcript();
    engine.process.reset();
  }

  // An outside application: one JACK client with a MIDI output and a MIDI input.
  JackMidiPeer* App(const std::string& name) {
    auto app = JackMidiPeer::open(name);
    if (!app) {
      ADD_FAILURE() << app.error().text;
      return nullptr;
    }
    apps_.push_back(std::move(*app));
    return apps_.back().get();
  }

  void Connect(const std::string& output, const std::string& input) {
    ASSERT_FALSE(output.empty()) << "no output port to connect to " << input;
    ASSERT_FALSE(input.empty()) << "no input port to connect " << output << " to";
    auto connected = server_->connect(output, input);
    ASSERT_TRUE(connected) << connected.error().text;
  }

  // The next `count` messages `app` receives (fewer when one does not come in time).
  static std::vector<Bytes> Receive(JackMidiPeer& app, std::size_t count) {
    std::vector<Bytes> received;
    while (received.size() < count) {
      auto message = app.receive(kMessageWait);
      if (!message) {
        break;
      }
      received.push_back(std::move(*message));
    }
    return received;
  }

  std::vector<JackPortInfo> Ports() {
    auto ports = server_->ports();
    EXPECT_TRUE(ports) << ports.error().text;
    return ports ? *ports : std::vector<JackPortInfo>{};
  }

  // Declared so that they go in this order: engines, applications, the LAN, the server.
  std::optional<JackServer> server_;
  std::optional<NetworkLab> lab_;
  std::vector<std::unique_ptr<JackMidiPeer>> apps_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

TEST_F(JackForwardingTest, TransmitPortReachesTheSameNamedReceivePortIntactAndInOrder) {
  Engine* a = StartEngine(kA, {"--port", "midi_sync:tx:off:net"});
  Engine* b = StartEngine(kB, {"--port", "midi_sync:rx:off:net"});
  ASSERT_TRUE(a && b);
  JackMidiPeer* sender = App("app on A");
  JackMidiPeer* listener = App("app on B");
  ASSERT_TRUE(sender && listener);
  ASSERT_NO_FATAL_FAILURE(Connect(sender->output_port(), a->destination("midi_sync")));
  ASSERT_NO_FATAL_FAILURE(Connect(b->source("midi_sync"), listener->input_port()));

  std::vector<Bytes> sent{kNoteOn, testing_support::sysex_message(900)};
  sent.insert(sent.end(), 48, kClock);
  for (const auto& message : sent) {
    sender->send(message);
  }
  EXPECT_EQ(Receive(*listener, sent.size()), sent) << b->process->transcript();
}

TEST_F(JackForwardingTest, LargeSysExArrivesIntact) {
  Engine* a = StartEngine(kA, {"--port", "bank:tx:off:net"});
  Engine* b = StartEngine(kB, {"--port", "bank:rx:off:net"});
  ASSERT_TRUE(a && b);
  JackMidiPeer* sender = App("librarian on A");
  JackMidiPeer* listener = App("synth on B");
  ASSERT_TRUE(sender && listener);
  ASSERT_NO_FATAL_FAILURE(Connect(sender->output_port(), a->destination("bank")));
  ASSERT_NO_FATAL_FAILURE(Connect(b->source("bank"), listener->input_port()));

  // Past what engines of the old limit read (980 bytes), and a patch bank of 16,000.
  for (const std::size_t size : {981UL, 4'096UL, 16'000UL}) {
    SCOPED_TRACE(size);
    sender->send(testing_support::sysex_message(size));
    EXPECT_EQ(listener->receive(kMessageWait), testing_support::sysex_message(size))
        << b->process->transcript();
  }
}

TEST_F(JackForwardingTest, BurstOfSysExSentBackToBackArrivesWholeAndInOrder) {
  Engine* a = StartEngine(kA, {"--port", "bank:tx:off:net"});
  Engine* b = StartEngine(kB, {"--port", "bank:rx:off:net"});
  ASSERT_TRUE(a && b);
  JackMidiPeer* sender = App("librarian on A");
  JackMidiPeer* listener = App("synth on B");
  ASSERT_TRUE(sender && listener);
  ASSERT_NO_FATAL_FAILURE(Connect(sender->output_port(), a->destination("bank")));
  ASSERT_NO_FATAL_FAILURE(Connect(b->source("bank"), listener->input_port()));

  // A patch-bank dump: 2,000 messages of 256 bytes, each numbered, all queued at once so
  // that every cycle carries as many as the port buffer holds.
  constexpr std::size_t kMessages = 2'000;
  std::vector<Bytes> dump;
  for (std::size_t i = 0; i < kMessages; ++i) {
    Bytes message = testing_support::sysex_message(256);
    message[2] = static_cast<std::uint8_t>(i >> 7);
    message[3] = static_cast<std::uint8_t>(i & 0x7F);
    dump.push_back(std::move(message));
  }
  for (const Bytes& message : dump) {
    sender->send(message);
  }
  const std::vector<Bytes> received = Receive(*listener, kMessages);
  ASSERT_EQ(received.size(), kMessages) << "A:\n"
                                        << a->process->transcript() << "B:\n"
                                        << b->process->transcript();
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ(received[i], dump[i]) << "message " << i;
  }
  for (const std::string& line : b->process->lines()) {
    EXPECT_EQ(line.find("lost"), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
}

TEST_F(JackForwardingTest, PortNamesDifferingOnlyInCaseAreOnePortOnTheWire) {
  Engine* a = StartEngine(kA, {"--port", "MIDI_Sync:tx:off:net"});
  Engine* b = StartEngine(kB, {"--port", "midi_sync:rx:off:net"});
  ASSERT_TRUE(a && b);
  JackMidiPeer* sender = App("app on A");
  JackMidiPeer* listener = App("app on B");
  ASSERT_TRUE(sender && listener);
  ASSERT_NO_FATAL_FAILURE(Connect(sender->output_port(), a->destination("MIDI_Sync")));
  ASSERT_NO_FATAL_FAILURE(Connect(b->source("midi_sync"), listener->input_port()));

  sender->send(kNoteOn);
  EXPECT_EQ(listener->receive(kMessageWait), kNoteOn);
}

TEST_F(JackForwardingTest, BidirectionalPortCarriesBothWaysAndHearsItselfOnlyWithLoopback) {
  Engine* a = StartEngine(kA, {"--port", "duplex:bidir:off:net", "--port", "echoing:bidir:on:net"});
  Engine* b = StartEngine(kB, {"--port", "duplex:bidir:off:net"});
  ASSERT_TRUE(a && b);
  JackMidiPeer* app_a = App("app on A");
  JackMidiPeer* app_b = App("app on B");
  JackMidiPeer* app_echo = App("echo app on A");
  ASSERT_TRUE(app_a && app_b && app_echo);
  const struct {
    JackMidiPeer* app;
    Engine* engine;
    const char* port;
  } kWiring[] = {{app_a, a, "duplex"}, {app_b, b, "duplex"}, {app_echo, a, "echoing"}};
  for (const auto& wire : kWiring) {
    ASSERT_NO_FATAL_FAILURE(Connect(wire.app->output_port(), wire.engine->destination(wire.port)));
    ASSERT_NO_FATAL_FAILURE(Connect(wire.engine->source(wire.port), wire.app->input_port()));
  }
  const Bytes from_a{0x91, 0x40, 0x7F};
  const Bytes from_b{0xB2, 0x07, 0x64};
  const Bytes again_from_a{0x81, 0x40, 0x00};

  app_a->send(from_a);
  EXPECT_EQ(app_b->receive(kMessageWait), from_a);
  app_b->send(from_b);
  // Without loopback a port's own packets are dropped: A's first message is B's.
  EXPECT_EQ(app_a->receive(kMessageWait), from_b);
  app_a->send(again_from_a);
  EXPECT_EQ(app_b->receive(kMessageWait), again_from_a);

  // With loopback on, the port's own packets come back through the group.
  app_echo->send(kNoteOn);
  EXPECT_EQ(app_echo->receive(kMessageWait), kNoteOn);
}

TEST_F(JackForwardingTest, MonitorShowsReceivedClockWithTempoUnlessRealtimeIsFiltered) {
  const struct {
    const char* name;
    std::vector<std::string> monitor_arguments;
    bool clock_lines;
  } kCases[] = {
      {"realtime filtered", {"--monitor", "on", "--filter", "realtime"}, false},
      {"no filter", {"--monitor", "on"}, true},
  };
  Engine* a = StartEngine(kA, {"--port", "midi_sync:tx:off:net"});
  ASSERT_TRUE(a);
  JackMidiPeer* sender = App("app on A");
  ASSERT_TRUE(sender);
  ASSERT_NO_FATAL_FAILURE(Connect(sender->output_port(), a->destination("midi_sync")));
  constexpr std::size_t kPulses = 48;

  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments{"--port", "midi_sync:rx:off:net"};
    arguments.insert(arguments.end(), row.monitor_arguments.begin(), row.monitor_arguments.end());
    Engine* b = StartEngine(kB, arguments);
    ASSERT_TRUE(b);
    JackMidiPeer* listener = App("app on B " + std::to_string(apps_.size()));
    ASSERT_TRUE(listener);
    ASSERT_NO_FATAL_FAILURE(Connect(b->source("midi_sync"), listener->input_port()));

    // A clock at about 125 bpm, so that the tempo window fills; a note marks the end.
    for (std::size_t i = 0; i < kPulses; ++i) {
      sender->send(kClock);
      std::this_thread::sleep_for(20ms);
    }
    sender->send(kNoteOn);
    std::vector<Bytes> expected(kPulses, kClock);
    expected.push_back(kNoteOn);
    EXPECT_EQ(Receive(*listener, expected.size()), expected) << "filters never hold MIDI back";

    // The dispatcher logs a message's monitor line before it delivers the next one, so
    // once the note's line is there every clock line is too.
    ASSERT_TRUE(b->process->wait_for_line(
        [](const std::string& line) { return IsMonitorLine(line, "note_on ch.1 note.60 vel.100"); },
        kStartWait))
        << b->process->transcript();
    std::vector<std::string> clock_lines;
    for (const auto& line : b->process->lines()) {
      if (IsMonitorLine(line, "clock")) {
        clock_lines.push_back(line);
      }
    }
    if (!row.clock_lines) {
      EXPECT_TRUE(clock_lines.empty()) << b->process->transcript();
    } else {
      ASSERT_EQ(clock_lines.size(), kPulses) << b->process->transcript();
      const std::regex tempo(" \xE2\x86\x92 [0-9]+\\.[0-9] bpm$");
      EXPECT_FALSE(std::regex_search(clock_lines.front(), tempo))
          << "one pulse tells no tempo: " << clock_lines.front();
      EXPECT_TRUE(std::any_of(clock_lines.begin(), clock_lines.end(), [&](const std::string& l) {
        return std::regex_search(l, tempo);
      })) << b->process->transcript();
    }
    ExpectCleanQuit(*b);
  }
}

// Steady timing, as the applications on both machines hear it: each message from the
// frame at which the sender's application played it to the frame at which it reached the
// listening application, counted by those applications themselves on the server's clock.
class SteadyTimingTest : public JackForwardingTest {
 protected:
  // What steady timing promises holds on the graph a musician plays on: a realtime server,
  // whose clients' process threads, and the engines' data paths with them, run at
  // realtime priority. Without it, any busy process on the machine delays cycles and
  // datagrams by tens of milliseconds, and the learned latency follows those stalls.
  testing_support::JackScheduling Scheduling() const override {
    return testing_support::JackScheduling::realtime;
  }

  // Starts B with its port "beat" receiving at `timing`, and the two applications.
  void StartListening(Engine& a, const std::string& timing, const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"--port", "beat:rx:off:net", "--timing", timing};
    arguments.insert(arguments.end(), more.begin(), more.end());
    b_ = StartEngine(kB, arguments);
    ASSERT_TRUE(b_);
    const std::string round = std::to_string(apps_.size());
    sender_ = App("player on A " + round);
    listener_ = App("listener on B " + round);
    ASSERT_TRUE(sender_ && listener_);
    ASSERT_NO_FATAL_FAILURE(Connect(sender_->output_port(), a.destination("beat")));
    ASSERT_NO_FATAL_FAILURE(Connect(b_->source("beat"), listener_->input_port()));
  }

  void StopListening() {
    ExpectCleanQuit(*b_);
    b_ = nullptr;
  }

  Engine* b_ = nullptr;
  JackMidiPeer* sender_ = nullptr;
  JackMidiPeer* listener_ = nullptr;
};

// Played at random frames of their cycles, the notes reach a steady port one latency
// after they were played, give or take a few frames; an immediate port plays each at the
// start of the next cycle, so its latency varies by up to a period.
TEST_F(SteadyTimingTest, ASteadyPortKeepsEveryMessageOneLatencyAfterItWasPlayed) {
  constexpr std::size_t kNotes = 800;     // one every 10 ms or so
  constexpr std::size_t kLearning = 400;  // while the receiver learns the sender (its window)
  constexpr double kFewFrames = 4;        // 83 µs at 48 kHz
  // A stall of this busy machine (a sanitizer build on two shared cores, beside other
  // tests) can make a message late (played at once: two moves), or raise the latency from
  // then on (one move). A steady run with more moves than this is tried again, up to
  // kAttempts runs in all, since stalls come and go while a fault shows in every run.
  constexpr double kMostMoved = 0.05;
  constexpr int kAttempts = 3;
  Engine* a = StartEngine(kA, {"--port", "beat:tx:off:net"});
  ASSERT_TRUE(a);
  std::mt19937 random(29);
  std::uniform_int_distribution<std::uint32_t> frame(0, JackServer::kPeriodFrames - 1);

  // The share of the measured notes whose latency moved by more than a few frames from
  // the one before.
  const auto share_moved = [&](const char* timing, double& share) {
    ASSERT_NO_FATAL_FAILURE(StartListening(*a, timing, {}));
    for (std::size_t i = 0; i < kNotes; ++i) {
      const testing_support::SequenceMessage note = testing_support::sequence_message(i);
      sender_->send({note.begin(), note.end()}, frame(random));
      std::this_thread::sleep_for(10ms);
    }
    std::vector<JackMidiPeer::Arrival> arrivals;
    while (arrivals.size() < kNotes) {
      auto arrival = listener_->receive_timed(kMessageWait);
      if (!arrival) {
        break;
      }
      arrivals.push_back(std::move(*arrival));
    }
    const std::vector<std::uint32_t> sent = sender_->sent_frames();
    ASSERT_EQ(arrivals.size(), kNotes) << b_->process->transcript();
    ASSERT_EQ(sent.size(), kNotes);

    std::vector<double> latencies;
    for (std::size_t i = kLearning; i < kNotes; ++i) {
      ASSERT_EQ(testing_support::message_sequence(arrivals[i].bytes), i) << "in order";
      latencies.push_back(static_cast<std::int32_t>(arrivals[i].frame - sent[i]));
    }
    std::size_t moves = 0;
    for (std::size_t i = 1; i < latencies.size(); ++i) {
      moves += std::abs(latencies[i] - latencies[i - 1]) > kFewFrames ? 1U : 0U;
    }
    share = static_cast<double>(moves) / static_cast<double>(latencies.size());
    std::cout << timing << " latency in frames: min " << Percentile(latencies, 0) << ", p1 "
              << Percentile(latencies, 0.01) << ", p50 " << Percentile(latencies, 0.5) << ", p99 "
              << Percentile(latencies, 0.99) << ", max " << Percentile(latencies, 1)
              << "; moved by more than " << kFewFrames << " frames " << moves << " times\n";
    if (std::string_view(timing) == "steady" && share > kMostMoved) {
      // Its senders' learned latency, margin and late count, for the reader of a failure.
      (void)b_->process->ask("show peers", "end", kMessageWait);
      std::cout << b_->process->transcript();
    }
    StopListening();
  };

  double steady = 1;
  for (int attempt = 1; attempt <= kAttempts && steady > kMostMoved; ++attempt) {
    SCOPED_TRACE("steady, attempt " + std::to_string(attempt));
    ASSERT_NO_FATAL_FAILURE(share_moved("steady", steady));
  }
  EXPECT_LE(steady, kMostMoved);

  // The frame at which a note was played decides when the next cycle takes it.
  double immediate = 0;
  {
    SCOPED_TRACE("immediate");
    ASSERT_NO_FATAL_FAILURE(share_moved("immediate", immediate));
  }
  EXPECT_GE(immediate, 0.5);
}

// A MIDI clock at 120 bpm (24 pulses a quarter note, one every 20.833 ms, each at the
// frame of its moment) sent through each kind of port: the monitor of a steady port takes
// its tempo from the play times and holds 120.0; an immediate port's, from when the pulses
// arrived, which the sender's cycles and the network shift about.
TEST_F(SteadyTimingTest, AClockThroughASteadyPortShowsASteadyTempo) {
  constexpr std::uint32_t kPulses = 336;    // 7 s
  constexpr std::uint32_t kLearning = 240;  // 5 s: the steady port's window filling
  constexpr std::size_t kCounted = kPulses - kLearning;
  constexpr int kPulsesPerMinute = 120 * 24;
  constexpr std::chrono::nanoseconds kPulse =
      std::chrono::nanoseconds(std::chrono::minutes(1)) / kPulsesPerMinute;
  // A stall of this busy machine (a sanitizer build on two shared virtual cores) can make
  // a pulse late, or raise the learned latency from then on: the pulses after that one
  // step come later, and the tempo, a mean over the tracker's window, shows it until the
  // window has passed it. One such step is let pass; a run with more is tried again, up to
  // kAttempts runs in all, since stalls come and go while a fault shows in every run.
  constexpr std::size_t kOneStep = midi_format::ClockBpmTracker::kWindow + 12;
  constexpr int kAttempts = 3;
  Engine* a = StartEngine(kA, {"--port", "beat:tx:off:net"});
  ASSERT_TRUE(a);
  const std::regex tempo(" \xE2\x86\x92 ([0-9]+\\.[0-9]) bpm$");

  struct Heard {
    std::set<std::string> tempos;
    std::size_t off = 0;     // counted lines other than 120.0
    std::string off_lines;   // for a failure's reader
    std::string transcript;  // B's, "show peers" last
  };
  const auto listen = [&](const char* timing, Heard& port) {
    ASSERT_NO_FATAL_FAILURE(StartListening(*a, timing, {"--monitor", "on"}));
    sender_->play_every(kClock, kPulse, kPulses);
    ASSERT_EQ(Receive(*listener_, kPulses), std::vector<Bytes>(kPulses, kClock));
    const auto clock_lines = [&] {
      std::vector<std::string> found;
      for (const auto& line : b_->process->lines()) {
        if (IsMonitorLine(line, "clock", "beat")) {
          found.push_back(line);
        }
      }
      return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + kMessageWait;
    while (clock_lines().size() < kPulses && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    const std::vector<std::string> lines = clock_lines();
    ASSERT_EQ(lines.size(), kPulses) << b_->process->transcript();
    for (std::size_t pulse = kLearning; pulse < kPulses; ++pulse) {
      std::smatch shown;
      ASSERT_TRUE(std::regex_search(lines[pulse], shown, tempo)) << lines[pulse];
      port.tempos.insert(shown[1]);
      if (shown[1] != "120.0") {
        ++port.off;
        port.off_lines += "pulse " + std::to_string(pulse) + ": " + lines[pulse] + "\n";
      }
    }
    (void)b_->process->ask("show peers", "end", kMessageWait);
    port.transcript = b_->process->transcript();
    StopListening();
  };
  const auto report = [&](const char* timing, const Heard& port) {
    std::cout << timing << " tempos shown:";
    for (const std::string& bpm : port.tempos) {
      std::cout << " " << bpm;
    }
    std::cout << "; " << port.off << " of " << kCounted << " lines off 120.0\n";
  };

  Heard steady;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("steady, attempt " + std::to_string(attempt));
    steady = Heard{};
    ASSERT_NO_FATAL_FAILURE(listen("steady", steady));
    report("steady", steady);
    if (steady.off <= kOneStep) {
      break;
    }
  }
  EXPECT_TRUE(steady.tempos.contains("120.0"));
  EXPECT_LE(steady.off, kOneStep) << steady.off_lines << steady.transcript;

  // An immediate port plays each pulse at the start of the cycle after its arrival: its
  // intervals follow the cycles, and its tempo wanders.
  Heard immediate;
  {
    SCOPED_TRACE("immediate");
    ASSERT_NO_FATAL_FAILURE(listen("immediate", immediate));
  }
  report("immediate", immediate);
  EXPECT_GT(immediate.off, kCounted / 2);
}

// One port's JACK side takes at most a port buffer a cycle. A flood of System Exclusive
// larger than that, sent to it while nothing reads it, fills its ring and then what the
// engine holds back for it; meanwhile the notes on another port of the same engine must
// go on as before. Sender A runs on the in-memory system, which can play more than a
// JACK cycle carries, and notes when each note left; B's JACK listener notes when each
// arrived. The server's cycles are long (1,024 frames, 47 a second), so that a flood
// several times what they carry is still light work for the engines.
class FloodedPortTest : public JackForwardingTest {
 protected:
  static constexpr std::uint32_t kFrames = 1'024;
  static constexpr double kPeriodUs = 1e6 * kFrames / 48'000;
  static constexpr std::uint64_t kNotes = 2'000;  // at 1,000/s
  static constexpr std::size_t kSysExSize = 16'000;
  // 4.8 MB/s: three times and more what the port's JACK side carries (a buffer of 32 KiB,
  // at most two of these messages, a cycle).
  static constexpr std::uint64_t kFloodRate = 300;
  static constexpr std::uint64_t kFloodCount = 1'200;  // 4 s: past the notes' 2 s

  std::uint32_t PeriodFrames() const override { return kFrames; }

  struct NoteRun {
    SequenceChecker checker;
    std::vector<double> latencies_us;
  };

  // Plays kNotes numbered notes into A's "keys" and takes them at `listener`.
  NoteRun PlayNotes(Engine& a, JackMidiPeer& listener) {
    NoteRun run;
    std::vector<JackMidiPeer::Arrival> arrivals;
    const auto played = a.process->ask("play keys 1000 " + std::to_string(kNotes), "played keys",
                                       std::chrono::seconds(kNotes / 1'000) + kMessageWait);
    EXPECT_TRUE(played) << a.process->transcript();
    while (arrivals.size() < kNotes) {
      auto arrival = listener.receive_timed(kMessageWait);
      if (!arrival) {
        break;
      }
      run.checker.take(arrival->bytes);
      arrivals.push_back(std::move(*arrival));
    }
    // "sends keys N T0 T1 ...": when note i entered A's destination (CLOCK_MONOTONIC).
    const auto sends = a.process->ask("sends keys", "sends keys ", kMessageWait);
    EXPECT_TRUE(sends) << a.process->transcript();
    std::vector<std::int64_t> sent_at;
    if (sends) {
      std::istringstream words(sends->substr(std::string_view("sends keys ").size()));
      std::size_t count = 0;
      words >> count;
      for (std::int64_t time = 0; sent_at.size() < count && words >> time;) {
        sent_at.push_back(time);
      }
    }
    for (const auto& arrival : arrivals) {
      const auto sequence = testing_support::message_sequence(arrival.bytes);
      if (sequence && *sequence < sent_at.size() && sent_at[*sequence] != 0) {
        const auto arrived_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.at.time_since_epoch())
                .count();
        run.latencies_us.push_back(static_cast<double>(arrived_ns - sent_at[*sequence]) / 1e3);
      }
    }
    return run;
  }
};

TEST_F(FloodedPortTest, NotesArriveCompleteInOrderAndOnTimeBesideAFloodedPort) {
  Engine* b = StartEngine(kB, {"--port", "keys:rx:off:net", "--port", "bank:rx:off:net"});
  Engine* a = StartEngine(kA, {"--port", "keys:tx:off:net", "--port", "bank:tx:off:net"}, "memory");
  ASSERT_TRUE(a && b);
  JackMidiPeer* synth = App("synth on B");
  ASSERT_TRUE(synth);
  ASSERT_NO_FATAL_FAILURE(Connect(b->source("keys"), synth->input_port()));
  // Nothing is connected to B's "bank": its JACK side drops a port buffer a cycle unread.

  const NoteRun quiet = PlayNotes(*a, *synth);

  a->process->command("play bank " + std::to_string(kFloodRate) + " " +
                      std::to_string(kFloodCount) + " " + std::to_string(kSysExSize));
  // The notes start once the port's ring is full and so is what the engine holds back
  // for it (a warning says so), or after a second, whichever comes first: an engine that
  // stalls on a full port says nothing, and its notes must be measured all the same.
  const auto bank_overflowed = [](const std::string& line) {
    return line.find("on bank") != std::string::npos &&
           line.find("queue full") != std::string::npos;
  };
  (void)b->process->wait_for_line(bank_overflowed, 1s);
  const NoteRun flooded = PlayNotes(*a, *synth);
  EXPECT_TRUE(b->process->wait_for_line(bank_overflowed, kMessageWait))
      << "the flood never filled the port\n"
      << b->process->transcript();
  EXPECT_TRUE(a->process->wait_for_line(
      [](const std::string& line) { return line.starts_with("played bank"); },
      std::chrono::seconds(kFloodCount / kFloodRate) + kMessageWait))
      << a->process->transcript();

  for (const auto* run : {&quiet, &flooded}) {
    SCOPED_TRACE(run == &quiet ? "without the flood" : "beside the flood");
    EXPECT_TRUE(run->checker.complete(kNotes)) << run->checker.received() << " notes arrived, "
                                               << run->checker.faults() << " of them out of order\n"
                                               << b->process->transcript();
    EXPECT_EQ(run->latencies_us.size(), kNotes);
  }
  // A note held behind the flooded port waits for that port's JACK side to drain: the
  // notes played during the flood arrive late by seconds, most of them. The median is
  // held to the run without the flood; a busy machine's stalls (a sanitizer build beside
  // other work) reach the tail alone, which is printed.
  const auto describe = [](const std::vector<double>& latencies) {
    std::ostringstream text;
    text << "p50 " << Percentile(latencies, 0.5) << ", p90 " << Percentile(latencies, 0.9)
         << ", p99 " << Percentile(latencies, 0.99) << ", max " << Percentile(latencies, 1);
    return text.str();
  };
  std::cout << "note latency (us) without the flood: " << describe(quiet.latencies_us)
            << "\nnote latency (us) beside the flood:  " << describe(flooded.latencies_us) << "\n";
  const double quiet_median = Percentile(quiet.latencies_us, 0.5);
  EXPECT_LE(Percentile(flooded.latencies_us, 0.5), std::max(2 * kPeriodUs, 2 * quiet_median));
}

}  // namespace
}  // namespace quorvel
