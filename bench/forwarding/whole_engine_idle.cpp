/*
 * Brings up two engines, sends MIDI through them once, then reads the CPU use of one engine and
 * two bare clients over the same quiet window. print_whole_engine_idle owns everything started
 * here as locals, so each early return unwinds them in reverse order. The JACK peers play and hear
 * are shared by all steps: they drive the throughput run, and stay connected while measure_idle
 * takes each figure as the difference between two readings. The bare clients start only after the
 * throughput run, so none of its load reaches them.
 */
#include "whole_engine_idle.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bare_jack_client.hpp"
#include "harness/avahi_host.hpp"
#include "harness/engine_machine.hpp"
#include "harness/temporary_folder.hpp"
#include "harness/tree_paths.hpp"
#include "process_usage.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::EngineMachine;
using testing_support::EnginePort;
using testing_support::NetworkLab;
using testing_support::TemporaryFolder;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
// The throughput run, after a short warm-up: a rate that whole engines on a shared
// machine keep up with.
constexpr std::uint32_t kThroughputRate = 5'000;
constexpr auto kEngineStartWait = 30s;
// After the run, before the window: what the run left queued drains away.
constexpr std::chrono::seconds kSettle{3};
// Long enough that the kernel's 10 ms ticks of CPU are a small part of the figures.
constexpr std::chrono::seconds kWholeEngineIdleTime{30};
// "keys" and "pads" mirror the directions of measured_ports(). "clock" has no counterpart here, so
// that input of the measured engine stays open without a sender from this pair.
std::vector<EnginePort> sender_ports() { return {{"keys", "tx"}, {"pads", "rx"}}; }
std::vector<EnginePort> measured_ports() {
  return {{"keys", "rx"}, {"clock", "rx"}, {"pads", "tx"}};
}

Result<std::unique_ptr<EngineMachine>> start_engine(AvahiHost host, const std::string& netns,
                                                    std::vector<EnginePort> ports,
                                                    const fs::path& folder,
                                                    const JackTimedPeer& jack) {
  // The host name is read before host is moved into the call below. It also names the home folder,
  // which keeps the two engines' files apart under one temporary folder.
  const fs::path home = folder / host.hostname();
  return EngineMachine::start(std::move(host), netns,
                              {.binary = kQuorvel,
                               .home = home,
                               .ports = std::move(ports),
                               .jack_ports = [&jack] { return jack.midi_ports(0); },
                               .patience = kEngineStartWait,
                               .give_up = [] { return stop_requested(); }});
}

Status connect_engines(JackTimedPeer& play, JackTimedPeer& hear, const EngineMachine& sender,
                       const EngineMachine& measured) {
  // Each message played takes two ways: into the sender's "keys", over the network and out of the
  // measured engine's "keys" to hear; and into the measured engine's "pads", towards the sender,
  // whose "pads" output is not connected here. Arrivals at hear therefore tell only of the "keys"
  // way.
  for (const auto& [source, destination] :
       {std::pair{play.output_port(), sender.jack_port("keys")},
        std::pair{play.output_port(), measured.jack_port("pads")},
        std::pair{measured.jack_port("keys"), hear.input_port()},
        std::pair{measured.jack_port("clock"), hear.input_port()}}) {
    // play makes the connections to hear as well, since a JACK client may connect ports it does
    // not own.
    if (Status connected = play.connect(source, destination); !connected) {
      return connected;
    }
  }
  return {};
}

// The throughput run that goes before the rest: what arrived is a note, not a figure.
Status run_throughput(JackTimedPeer& play, JackTimedPeer& hear) {
  for (const std::uint64_t count : {kWarmUpCount, kThroughputRate * kStepSeconds}) {
    auto progress = jack_run(play, hear, kThroughputRate, count);
    // Only an error from jack_run ends the part. A run that lost messages goes on, and the
    // shortfall shows in the note.
    if (!progress) {
      return progress.error();
    }
    if (count != kWarmUpCount) {
      note("whole engines, throughput run: " + describe(kThroughputRate, *progress, count));
    }
  }
  return {};
}

// The measured engine and the two bare clients over one window at rest.
Status measure_idle(JackTimedPeer& play, const EngineMachine& engine, MachineProcess& bare,
                    MachineProcess& alike) {
  // The bare clients were started just before this, so the pause also keeps their start-up work
  // out of the window.
  if (!pause_for(kSettle)) {
    return Error{"stopped"};
  }
  note("whole engine at rest beside two bare JACK clients over " +
       std::to_string(kWholeEngineIdleTime.count()) + " s; load average " +
       std::to_string(load_average()));
  const std::uint64_t xruns_before = play.xruns();
  // The order counts: before and used share these indexes, and the names on_engine, on_floor and
  // on_alike are bound to 0, 1 and 2 below.
  const std::array<pid_t, 3> watched = {engine.pid(), bare.pid(), alike.pid()};
  std::array<ProcessUsage, 3> before;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto usage = read_process_usage(watched[i]);
    if (!usage) {
      return Error{"idle engine: a process is gone"};
    }
    before[i] = std::move(*usage);
  }
  if (!pause_for(kWholeEngineIdleTime)) {
    return Error{"stopped"};
  }
  std::array<WindowUsage, 3> used;
  // Read in the same order as the first time, so that the small delay between one process and the
  // next shifts the windows but hardly changes their lengths.
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto after = read_process_usage(watched[i]);
    if (!after) {
      return Error{"idle engine: a process is gone"};
    }
    used[i] = usage_between(before[i], *after);
  }
  const WindowUsage& on_engine = used[0];
  const WindowUsage& on_floor = used[1];
  const WindowUsage& on_alike = used[2];
  note("the window ended at load average " + std::to_string(load_average()) + ", with " +
       std::to_string(play.xruns() - xruns_before) + " xruns of the server");
  note("the idle engine's threads (CPU, voluntary switches): " + on_engine.by_thread);
  note("the bare client's threads (CPU, voluntary switches): " + on_floor.by_thread);
  note("the bare client with the engine's ports, its threads (CPU, voluntary switches): " +
       on_alike.by_thread);
  // A floor that used no measurable CPU gives a ratio of 0 instead of a division by zero. One 10
  // ms tick over 30 s is about 0.033 percent, so a very quiet client can read as 0. Otherwise an
  // engine at 0.9 percent over a floor of 0.3 gives 3.
  const auto ratio = [&on_engine](const WindowUsage& floor) {
    return floor.cpu_percent > 0 ? on_engine.cpu_percent / floor.cpu_percent : 0.0;
  };
  figure("engine_idle_cpu_percent", on_engine.cpu_percent, 3);
  figure("bare_jack_client_cpu_percent", on_floor.cpu_percent, 3);
  figure("engine_idle_ratio", ratio(on_floor), 2);
  figure("bare_jack_client_engine_ports_cpu_percent", on_alike.cpu_percent, 3);
  figure("engine_idle_ratio_engine_ports", ratio(on_alike), 2);
  figure("engine_idle_voluntary_switches_per_s", on_engine.voluntary_switches_per_second, 1);
  figure("bare_jack_client_voluntary_switches_per_s", on_floor.voluntary_switches_per_second, 1);
  return {};
}

}  // namespace

Status print_whole_engine_idle(const LabMachines& machines, JackTimedPeer& play,
                               JackTimedPeer& hear) {
  note("whole engines: the quorvel binary on two machines with Avahi of their own");
  const NetworkLab& lab = machines.lab();
  auto sender_host = AvahiHost::start(lab, 0, "bench-a");
  // The second host is tried only if the first started; otherwise the first one's error is passed
  // on, so that one test covers both.
  auto measured_host =
      sender_host ? AvahiHost::start(lab, 1, "bench-b") : Result<AvahiHost>(sender_host.error());
  if (!measured_host) {
    note("whole-engine figures skipped: " + measured_host.error().text);
    // Success, so that a machine without a working Avahi does not fail the benchmark. From here
    // on, a failure is returned as an error.
    return {};
  }
  // Declared before the engines, whose homes lie in it, so that it is removed after they have
  // ended.
  auto folder = TemporaryFolder::make("quorvel-idle-bench");
  if (!folder) {
    return folder.error();
  }
  auto sender = start_engine(std::move(*sender_host), lab.namespace_name(0), sender_ports(),
                             folder->path(), play);
  if (!sender) {
    return sender.error();
  }
  auto measured = start_engine(std::move(*measured_host), lab.namespace_name(1), measured_ports(),
                               folder->path(), play);
  if (!measured) {
    return measured.error();
  }
  // Declared after the engines, so that it is destroyed before them: on every return from here,
  // play falls silent while they still run.
  const SilenceOnExit silence_on_exit(play);
  if (Status connected = connect_engines(play, hear, **sender, **measured); !connected) {
    return connected;
  }
  if (Status ran = run_throughput(play, hear); !ran) {
    return ran;
  }
  // The two floors: one connected input; and the measured engine's own ports, connected
  // as its are (its "pads" input fed, its "keys" and "clock" outputs heard).
  constexpr BarePort kOneInput[] = {BarePort::input};
  // The connections below rely on this order: ports[0] is the input, ports[1] and ports[2] the
  // outputs.
  constexpr BarePort kEnginesPorts[] = {BarePort::input, BarePort::output, BarePort::output};
  auto bare = start_bare_client(machines.self(), kOneInput);
  if (!bare) {
    return bare.error();
  }
  auto alike = start_bare_client(machines.self(), kEnginesPorts);
  if (!alike) {
    return alike.error();
  }
  // With these, play's output leads to four inputs and hear's input is fed by four outputs, half
  // of them the engines' and half the bare clients'.
  for (const auto& [source, destination] : {std::pair{play.output_port(), bare->ports[0]},
                                            std::pair{play.output_port(), alike->ports[0]},
                                            std::pair{alike->ports[1], hear.input_port()},
                                            std::pair{alike->ports[2], hear.input_port()}}) {
    if (Status connected = play.connect(source, destination); !connected) {
      return connected;
    }
  }
  // The status is kept rather than returned at once, so that both clients are asked to quit even
  // when the measurement failed.
  Status measured_idle = measure_idle(play, **measured, *bare->process, *alike->process);
  bare->process->quit(kReplyWait);
  alike->process->quit(kReplyWait);
  return measured_idle;
}

}  // namespace quorvel::bench
