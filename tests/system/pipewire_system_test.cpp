// Quorvel on a PipeWire desktop: two simulated machines on one LAN, each with its own
// Avahi daemon and its own private PipeWire graph (no sound card, no session manager),
// and on each the real quorvel binary as a background engine, its JACK client served by
// PipeWire's libjack through pw-jack. Outside JACK clients (jack_midi_probe, under
// pw-jack as well) play the music applications, linked to the engine's ports with
// pw-link as a desktop's patchbay would. A second test restarts PipeWire under a running
// engine, as a desktop's update does.
//
// PipeWire's JACK differs from jackd in ways the comparisons allow for: a note-on with
// velocity 0 comes out as a note-off with velocity 64 (both mean note-off), and MIDI
// played before a link exists is dropped, so every link is in place before a note.
//
// Needs root (namespaces) and PipeWire (packages pipewire, pipewire-bin, pipewire-jack),
// and skips with the reason without them; avahi-daemon and dbus-daemon as well. Waits
// only bound a wait: nothing here asserts on a time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/avahi_host.hpp"
#include "harness/network_lab.hpp"
#include "harness/pipewire_graph.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::HostProcess;
using testing_support::NetworkLab;
using testing_support::PipeWireGraph;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
const std::string kProbe = testing_support::built_path(JACK_MIDI_PROBE_BINARY);
// mDNS and a sanitizer build on a busy machine take seconds.
constexpr auto kPatience = 60s;
constexpr const char* kReady = "Quorvel ready. Type 'help' for available commands.";

// A network port "keys" in `mode`, and a local port.
std::string ConfigWithPorts(const std::string& mode) {
  return "[keys]\nmode = " + mode +
         "\nloopback = off\nnetwork = eth0\n\n"
         "[scratch]\nnetwork = local\n";
}

std::vector<std::string> Sorted(const Result<std::vector<std::string>>& names) {
  EXPECT_TRUE(names) << names.error().text;
  std::vector<std::string> sorted = names ? *names : std::vector<std::string>{};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// One machine: its Avahi host, its PipeWire graph, its folder with "quorvel.ini", and
// the background engine running there as a JACK client of the graph. Members end in
// reverse order: the engine, the graph, the host (which ends whatever is left in it).
class Machine {
 public:
  Machine(AvahiHost host, fs::path folder) : host_(std::move(host)), folder_(std::move(folder)) {}

  AvahiHost& host() { return host_; }
  PipeWireGraph& graph() { return *graph_; }

  Status StartGraph() {
    auto graph = PipeWireGraph::start(host_, folder_ / "run");
    if (!graph) {
      return graph.error();
    }
    graph_.emplace(std::move(*graph));
    return {};
  }

  // The engine as a background engine in the machine's folder, its log (standard error)
  // read here line by line.
  Status StartEngine() {
    auto engine = host_.start_process(
        "env", graph_->jack_client({"env", "-C", folder_.string(), "HOME=" + folder_.string(), "sh",
                                    "-c", "exec \"$0\" --daemon-internal 2>&1", kQuorvel}));
    if (!engine) {
      return engine.error();
    }
    engine_.emplace(std::move(*engine));
    return {};
  }

  // Reads the engine's log until a line contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = engine_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) {
        return false;
      }
      log_ += *line + "\n";
      if (line->find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  int StopEngine() { return engine_->terminate(); }

  const std::string& Log() const { return log_; }

  // An outside JACK client of the graph, ready to play and listen; nullopt (after a
  // test failure) when it could not open.
  struct Probe {
    HostProcess process;
    std::string output;  // full JACK names of its ports
    std::string input;
  };
  std::optional<Probe> OpenProbe(const std::string& client_name) {
    auto process = host_.start_process("env", graph_->jack_client({kProbe, client_name}));
    if (!process) {
      ADD_FAILURE() << process.error().text;
      return std::nullopt;
    }
    const auto ready = process->read_line(kPatience);
    if (!ready || !ready->starts_with("ready ")) {
      ADD_FAILURE() << client_name << " did not open: " << ready.value_or("(no output)");
      return std::nullopt;
    }
    const std::string names = ready->substr(6);
    const std::size_t space = names.find(' ');
    return Probe{std::move(*process), names.substr(0, space), names.substr(space + 1)};
  }

 private:
  AvahiHost host_;
  fs::path folder_;
  std::optional<PipeWireGraph> graph_;
  std::optional<HostProcess> engine_;
  std::string log_;
};

// A new link carries MIDI only once both clients have taken it up, a moment after the
// graph made it: what is played before is lost. Plays active sensing until every
// listener has heard it, then lets the rest arrive and empties the listeners.
bool Prime(Machine::Probe& player, const std::vector<Machine::Probe*>& listeners) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<bool> heard(listeners.size(), false);
  while (std::find(heard.begin(), heard.end(), false) != heard.end()) {
    if (std::chrono::steady_clock::now() > deadline || !player.process.write_line("send FE")) {
      return false;
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!heard[i] && listeners[i]->process.write_line("receive 200")) {
        heard[i] = listeners[i]->process.read_line(kPatience) == "got FE";
      }
    }
  }
  for (Machine::Probe* listener : listeners) {
    std::optional<std::string> answer;
    do {
      if (!listener->process.write_line("receive 1000")) {
        return false;
      }
      answer = listener->process.read_line(kPatience);
    } while (answer && *answer != "nothing");
  }
  return true;
}

class PipeWireTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = PipeWireGraph::missing_programs(); !missing.empty()) {
      GTEST_SKIP() << "PipeWire is not installed (no " << missing
                   << "; Debian packages pipewire, pipewire-bin, pipewire-jack)";
    }
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated LAN: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    std::string pattern = "/var/tmp/quorvel-pipewire-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
#if defined(__SANITIZE_ADDRESS__)
    // What PipeWire's libjack leaves allocated at exit, in the engines and the probes.
    testing_support::pass_sanitizer_option(
        "LSAN_OPTIONS", "suppressions=" + testing_support::source_path(PIPEWIRE_LSAN_SUPPRESSIONS));
#endif
#if defined(__SANITIZE_THREAD__)
    // libdbus's lock order, which libavahi-client brings into the engines.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
#endif
  }

  void TearDown() override {
    machines_.clear();
    if (!folder_.empty()) {
      fs::remove_all(folder_);
    }
  }

  // Starts the machine's Avahi, its PipeWire graph and its engine from `config`, and
  // waits until the engine is ready.
  Machine* StartMachine(std::size_t host, const std::string& name, const std::string& config) {
    auto avahi = AvahiHost::start(*lab_, host, name);
    if (!avahi) {
      ADD_FAILURE() << avahi.error().text;
      return nullptr;
    }
    const fs::path folder = folder_ / name;
    fs::create_directory(folder);
    std::ofstream(folder / "quorvel.ini") << config;
    auto machine = std::make_unique<Machine>(std::move(*avahi), folder);
    if (Status started = machine->StartGraph(); !started) {
      ADD_FAILURE() << name << ": " << started.error().text;
      return nullptr;
    }
    if (Status started = machine->StartEngine(); !started) {
      ADD_FAILURE() << name << ": " << started.error().text;
      return nullptr;
    }
    if (!machine->WaitForLog(kReady)) {
      ADD_FAILURE() << name << " did not get ready:\n"
                    << machine->Log() << "PipeWire's log:\n"
                    << machine->graph().log();
      return nullptr;
    }
    machines_.push_back(std::move(machine));
    return machines_.back().get();
  }

  static void Link(Machine& machine, const std::string& output, const std::string& input) {
    const Status linked = machine.graph().link(output, input);
    ASSERT_TRUE(linked) << linked.error().text;
  }

  std::optional<NetworkLab> lab_;
  fs::path folder_;
  std::vector<std::unique_ptr<Machine>> machines_;
};

TEST_F(PipeWireTest, TheEnginesPortsAppearInTheGraphAndCarryMidiLocallyAndBetweenMachines) {
  Machine* a = StartMachine(0, "studio-a", ConfigWithPorts("tx"));
  ASSERT_NE(a, nullptr);
  Machine* b = StartMachine(1, "studio-b", ConfigWithPorts("rx"));
  ASSERT_NE(b, nullptr);
  // The banner names the MIDI system that answers: PipeWire's, not jackd's.
  EXPECT_NE(a->Log().find("Platform: Linux \u00B7 MIDI through PipeWire's JACK\n"),
            std::string::npos)
      << a->Log();

  // Each engine is one JACK client, "Quorvel": a sending port is a destination (a JACK
  // input), a receiving port a source (a JACK output), a local port both.
  const struct {
    Machine* machine;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  } kPorts[] = {
      {a, {"Quorvel:keys in", "Quorvel:scratch in"}, {"Quorvel:scratch out"}},
      {b, {"Quorvel:scratch in"}, {"Quorvel:keys out", "Quorvel:scratch out"}},
  };
  for (const auto& expected : kPorts) {
    SCOPED_TRACE(expected.machine->host().hostname());
    EXPECT_EQ(Sorted(expected.machine->graph().ports(false)), expected.inputs);
    EXPECT_EQ(Sorted(expected.machine->graph().ports(true)), expected.outputs);
  }

  // The player on studio-a plays into both of its engine's ports and hears the local
  // one's loopback; the listener on studio-b hears what came over the network.
  auto player = a->OpenProbe("player");
  ASSERT_TRUE(player);
  auto listener = b->OpenProbe("listener");
  ASSERT_TRUE(listener);
  Link(*a, player->output, "Quorvel:keys in");
  Link(*a, player->output, "Quorvel:scratch in");
  Link(*a, "Quorvel:scratch out", player->input);
  Link(*b, "Quorvel:keys out", listener->input);
  const auto links = b->graph().links();
  ASSERT_TRUE(links) << links.error().text;
  EXPECT_NE(links->find("Quorvel:keys out\n  |-> " + listener->input), std::string::npos) << *links;
  ASSERT_TRUE(Prime(*player, {&*listener, &*player})) << a->Log() << b->Log();

  // clang-format off
  const struct {
    const char* played;
    const char* heard;  // what the listeners receive
  } kMessages[] = {
    {"90 3C 64", "90 3C 64"},                    // note-on
    {"B0 40 7F", "B0 40 7F"},                    // sustain pedal down
    {"E0 00 40", "E0 00 40"},                    // pitch bend, centre
    {"90 3C 00", "80 3C 40"},                    // note-on, velocity 0: a note-off
    {"80 3E 20", "80 3E 20"},                    // note-off with its own velocity
    {"F0 7E 7F 06 01 F7", "F0 7E 7F 06 01 F7"},  // SysEx: identity request
    {"F8", "F8"},                                // clock
  };
  // clang-format on
  for (const auto& message : kMessages) {
    SCOPED_TRACE(message.played);
    ASSERT_TRUE(player->process.write_line(std::string("send ") + message.played));
    for (auto* probe : {&*listener, &*player}) {
      ASSERT_TRUE(probe->process.write_line("receive 30000"));
      EXPECT_EQ(probe->process.read_line(kPatience), std::string("got ") + message.heard)
          << (probe == &*player ? "studio-a's local loopback" : "studio-b's keys")
          << "\nstudio-a's log:\n"
          << a->Log() << "studio-b's log:\n"
          << b->Log();
    }
  }
  for (auto* probe : {&*listener, &*player}) {
    ASSERT_TRUE(probe->process.write_line("receive 500"));
    EXPECT_EQ(probe->process.read_line(kPatience), "nothing") << "each message once";
  }

  for (Machine* machine : {a, b}) {
    SCOPED_TRACE(machine->host().hostname());
    EXPECT_EQ(machine->StopEngine(), 0) << "an orderly end on PipeWire\n" << machine->Log();
  }
}

// A desktop's PipeWire restarts now and then (an update, a user's "systemctl --user
// restart pipewire"): the engine notices that its JACK server went away, and opens its
// ports again on the new one.
TEST_F(PipeWireTest, WhenPipeWireRestartsTheEngineSaysSoAndOpensItsPortsAgain) {
  Machine* a = StartMachine(0, "studio-a", ConfigWithPorts("bidir"));
  ASSERT_NE(a, nullptr);

  a->graph().stop();
  ASSERT_TRUE(a->WaitForLog("JACK MIDI system stopped")) << a->Log();
  const Status restarted = a->graph().restart();
  ASSERT_TRUE(restarted) << restarted.error().text;
  ASSERT_TRUE(a->WaitForLog("JACK MIDI system is back")) << a->Log();
  ASSERT_TRUE(a->WaitForLog("Total: 2 Quorvel ports active")) << a->Log();

  EXPECT_EQ(Sorted(a->graph().ports(false)),
            (std::vector<std::string>{"Quorvel:keys in", "Quorvel:scratch in"}));
  EXPECT_EQ(Sorted(a->graph().ports(true)),
            (std::vector<std::string>{"Quorvel:keys out", "Quorvel:scratch out"}));
  auto player = a->OpenProbe("player");
  ASSERT_TRUE(player);
  Link(*a, player->output, "Quorvel:scratch in");
  Link(*a, "Quorvel:scratch out", player->input);
  ASSERT_TRUE(Prime(*player, {&*player})) << a->Log();
  ASSERT_TRUE(player->process.write_line("send 90 40 50"));
  ASSERT_TRUE(player->process.write_line("receive 30000"));
  EXPECT_EQ(player->process.read_line(kPatience), "got 90 40 50") << a->Log();

  EXPECT_EQ(a->StopEngine(), 0) << "an orderly end\n" << a->Log();
}

}  // namespace
}  // namespace quorvel
