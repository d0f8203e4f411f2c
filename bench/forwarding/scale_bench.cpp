// scale_bench: what the engine does with many machines on one LAN.
//
// N simulated machines (32 unless `scale_bench N` says otherwise) on one bridge, each with
// its own avahi-daemon and the whole engine, the real quorvel binary as a background
// engine, all of them JACK clients of one private JACK server (dummy driver, 48 kHz, 256
// frames, realtime where it may: scale_jack_realtime), each with the eight ports of
// harness/engine_lan.hpp. Two JACK clients of this program play and hear the
// applications (jack_fan_peer.hpp): one plays into machine 0's "fan-out" and hears every
// other machine's; the other plays into every other machine's "fan-in" and hears machine
// 0's. The run, in order, with its figures ("name: value" on standard output; progress
// and diagnostics on standard error):
//   1. machine 0's engine alone (the other machines' Avahi daemons run, no engine), its
//      ports connected: its CPU over 30 s at rest
//   2. machine 1's engine beside it; 1,000 messages/s for 10 s (after 100 unmeasured ones)
//      from machine 0's "fan-out" to machine 1's, played at the frames where they are due:
//        scale_two_machine_latency_us_p50/_p99/_max, scale_two_machine_lost_msgs
//   3. every other engine, one after the other; from the last one's start until every
//      engine's port table lists every other machine on every port as that machine uses
//      it, read through each engine's console socket every 0.5 s from the engines that
//      lack some still (each reading runs `ifconfig` once per port in the engine):
//        scale_discovery_converge_s         (the limit, 60 s, when it was reached)
//        scale_discovery_converged_engines  how many got there (N: all)
//      with what the others lack as notes, and once more after step 4 (with what those
//      engines logged about their mDNS daemon); and from the first of these engines'
//      start until then, what discovery cost the LAN:
//        scale_mdns_packets_per_s_converging   mDNS datagrams (UDP 5353, IPv4 and IPv6)
//                                              that the machines put on the bridge
//        scale_avahi_cpu_percent_converging    every avahi-daemon's CPU, in % of one core
//                                              (the machines share this one's cores)
//   4. everything at rest for 30 s, each engine's ports connected as in steps 5 and 6:
//        scale_mdns_packets_per_s           mDNS datagrams on the bridge per second (5 s
//                                           by 5 s as a note)
//        scale_idle_cpu_percent_alone       machine 0's engine in step 1, % of one core
//        scale_idle_cpu_percent             the same engine now, among N
//        scale_idle_cpu_ratio               the second over the first
//      with every engine's share as a note
//   5. fan-out: 1,000 messages/s for 10 s (after 100 unmeasured ones) from machine 0's
//      "fan-out" to the N - 1 others', heard through JACK on every one of them:
//        scale_fanout_latency_us_p50/_p99/_max   over every receiver's messages
//        scale_fanout_lost_msgs                   not heard, or not in order, over them all
//        scale_fanout_p99_over_two_machines_us    its p99 less the two-machine p99
//   6. fan-in: 300 messages/s from each of the N - 1 others into its "fan-in" for 10 s,
//      the senders spread over each 1/300 s, all heard on machine 0's port:
//        scale_fanin_lossfree               1 when every message arrived, each sender's
//                                           in order; 0 otherwise
//        scale_fanin_msgs, scale_fanin_received, scale_fanin_faults  (lost or reordered)
//        scale_fanin_latency_us_p50/_p99/_max
// scale_machines, scale_jack_realtime and load_average_1min (at the start and the end)
// give the figures their context. A step that fails ends the run with its reason.
//
// Needs root (namespaces), jackd, avahi-daemon and dbus-daemon. Everything it makes
// (namespaces, daemons, engines, the JACK server) goes when it ends, also on failure or
// SIGINT/SIGTERM; a watchdog ends a run that overstays its time limit. Nothing is sent
// outside the lab's own namespaces.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bench_common.hpp"
#include "harness/engine_lan.hpp"
#include "harness/jack_server.hpp"
#include "harness/lan_packet_counter.hpp"
#include "harness/namespace_processes.hpp"
#include "harness/tree_paths.hpp"
#include "harness/udp_counters.hpp"
#include "jack_fan_peer.hpp"
#include "latency_summary.hpp"
#include "process_usage.hpp"
#include "stop_request.hpp"
#include "watchdog.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using testing_support::EngineLan;
using testing_support::JackServer;
using testing_support::LanPacketCounter;

constexpr std::size_t kDefaultMachines = 32;
// JACK serves 64 clients: the engines, this program's two and the odd listing.
constexpr std::size_t kMaxMachines = 60;
// A run of 32 machines takes about three minutes.
constexpr std::chrono::seconds kTimeLimit{900};

constexpr std::uint32_t kFanOutRate = 1'000;
constexpr std::uint64_t kFanOutCount = 10'000;  // 10 s
constexpr std::uint64_t kWarmUpCount = 100;
constexpr std::uint32_t kFanInRate = 300;
constexpr std::uint64_t kFanInCount = 3'000;  // 10 s

constexpr auto kEngineStartWait = 30s;
constexpr std::chrono::seconds kConvergeLimit{60};
constexpr auto kConvergePoll = 500ms;
constexpr auto kTableWait = 10s;
// After start-up, before a window at rest: what the engine does once after it starts
// (its first announcements and resolutions) is over.
constexpr std::chrono::seconds kSettle{3};
// Long enough that the kernel's 10 ms ticks are a small part of the CPU figures, and to
// hold one turn of each engine's supervision (every 30 s).
constexpr std::chrono::seconds kRestTime{30};
// The mDNS datagrams of the window at rest are noted slice by slice: do they die down?
constexpr std::chrono::seconds kRestSlice{5};
constexpr std::uint16_t kMdnsPort = 5353;
// Notes name at most this many missing peers.
constexpr std::size_t kMissingShown = 12;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The UDP receive-buffer drops of a lab host, read by a thread inside it.
std::uint64_t receive_buffer_drops(const testing_support::NetworkLab& lab, std::size_t host) {
  return lab.run_in(host, [] { return testing_support::read_udp_drops().receive_buffer; });
}

class ScaleRun {
 public:
  ScaleRun(EngineLan& lan, JackFanPeer& fan_out, JackFanPeer& fan_in)
      : lan_(lan), fan_out_(fan_out), fan_in_(fan_in), machines_(lan.machine_count()) {}

  Status run() {
    if (Status alone = engine_alone(); !alone) {
      return alone;
    }
    if (Status two = two_machines(); !two) {
      return two;
    }
    if (Status converged = discovery(); !converged) {
      return converged;
    }
    if (Status rested = at_rest(); !rested) {
      return rested;
    }
    if (Status fanned = fan_out(); !fanned) {
      return fanned;
    }
    return fan_in();
  }

 private:
  // Starts machine `machine`'s engine and connects its fan ports to this program's clients.
  Status start(std::size_t machine) {
    if (Status started = lan_.start_engine(machine); !started) {
      return started;
    }
    const testing_support::EngineMachine& engine = *lan_.engine(machine);
    const std::string fan_out_port = engine.jack_port(EngineLan::kFanOut);
    const std::string fan_in_port = engine.jack_port(EngineLan::kFanIn);
    if (machine == 0) {
      if (Status done = fan_out_.connect(fan_out_.output_port(0), fan_out_port); !done) {
        return done;
      }
      return fan_in_.connect(fan_in_port, fan_in_.input_port(0));
    }
    if (Status done = fan_out_.connect(fan_out_port, fan_out_.input_port(machine - 1)); !done) {
      return done;
    }
    return fan_in_.connect(fan_in_.output_port(machine - 1), fan_in_port);
  }

  // Step 1: machine 0's engine at rest with no other engine on the LAN.
  Status engine_alone() {
    note("machine 0's engine alone; its CPU over " + std::to_string(kRestTime.count()) +
         " s at rest");
    if (Status started = start(0); !started) {
      return started;
    }
    if (!pause_for(kSettle)) {
      return Error{"stopped"};
    }
    auto before = engine_usages({0});
    if (!before || !pause_for(kRestTime)) {
      return before ? Error{"stopped"} : before.error();
    }
    auto after = engine_usages({0});
    if (!after) {
      return after.error();
    }
    alone_cpu_percent_ = usage_between(before->front(), after->front()).cpu_percent;
    return {};
  }

  // Step 2: the data path between two machines, for the fan-out to be compared with.
  Status two_machines() {
    note("machine 1's engine beside it: " + std::to_string(kFanOutRate) +
         " messages/s from one to the other");
    if (Status started = start(1); !started) {
      return started;
    }
    for (const std::uint64_t count : {kWarmUpCount, kFanOutCount}) {
      if (auto heard = fan_run(fan_out_, kFanOutRate, count, 1); !heard) {
        return heard.error();
      }
    }
    const std::vector<JackFanPeer::InputReport> reports = fan_out_.reports();
    const LatencySummary summary = summarize_latencies(reports.front().latencies_us);
    print_latency("scale_two_machine_latency_us", summary, kFanOutCount);
    figure("scale_two_machine_lost_msgs", static_cast<double>(kFanOutCount - summary.count), 0);
    two_machine_p99_ = summary.p99;
    return {};
  }

  // Step 3: the other engines, then the wait until every table lists every machine.
  Status discovery() {
    note("starting the other " + std::to_string(machines_ - 2) + " engines; load average " +
         std::to_string(load_average()));
    // What the machines' mDNS responders do meanwhile, until every table is complete.
    auto mdns = LanPacketCounter::start(lan_.lab(), kMdnsPort);
    if (!mdns) {
      return mdns.error();
    }
    const auto first_start = Clock::now();
    const double avahi_before = avahi_cpu_seconds();
    Clock::time_point last_start = Clock::now();
    for (std::size_t machine = 2; machine < machines_; ++machine) {
      last_start = Clock::now();
      if (Status started = start(machine); !started) {
        return started;
      }
    }
    note("engines up " + std::to_string(seconds_between(last_start, Clock::now())) +
         " s after the last one's start; waiting for every port table to list every machine");
    std::vector<std::size_t> pending(machines_);
    std::iota(pending.begin(), pending.end(), 0);
    std::vector<double> converged_after(machines_, -1);
    std::vector<std::vector<std::string>> lacking(machines_);
    const auto limit = last_start + kConvergeLimit;
    while (!pending.empty() && Clock::now() < limit) {
      const auto asked = Clock::now();
      const auto answers = lan_.read_missing_peers(pending, kTableWait);
      std::vector<std::size_t> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::size_t machine = pending[i];
        if (answers[i] && answers[i]->empty()) {
          converged_after[machine] = seconds_between(last_start, asked);
          continue;
        }
        lacking[machine] = answers[i] ? *answers[i] : std::vector{answers[i].error().text};
        still.push_back(machine);
      }
      if (still.size() != pending.size()) {
        note(std::to_string(machines_ - still.size()) + " of " + std::to_string(machines_) +
             " engines list every machine after " +
             std::to_string(seconds_between(last_start, asked)) + " s");
      }
      pending = std::move(still);
      if (!pending.empty() && !pause_for(asked + kConvergePoll - Clock::now())) {
        return Error{"stopped"};
      }
    }
    const double converging_for = seconds_between(first_start, Clock::now());
    const double avahi_seconds = avahi_cpu_seconds() - avahi_before;
    const std::uint64_t mdns_packets = (*mdns)->counts().total();
    mdns->reset();
    const std::size_t converged = machines_ - pending.size();
    const double slowest = *std::max_element(converged_after.begin(), converged_after.end());
    if (!pending.empty()) {
      note("limit of " + std::to_string(kConvergeLimit.count()) +
           " s reached: " + std::to_string(converged) + " of " + std::to_string(machines_) +
           " engines list every machine");
      note_lacking(pending, lacking);
    }
    figure("scale_discovery_converge_s",
           pending.empty() ? slowest : static_cast<double>(kConvergeLimit.count()), 2);
    figure("scale_discovery_converged_engines", static_cast<double>(converged), 0);
    note("from the first of the other engines' start until then (" +
         std::to_string(converging_for) + " s): " + std::to_string(mdns_packets) +
         " mDNS datagrams; the avahi-daemons used " + std::to_string(avahi_seconds) +
         " s of CPU in all, " + std::to_string(avahi_seconds / static_cast<double>(machines_)) +
         " s each");
    figure("scale_mdns_packets_per_s_converging",
           static_cast<double>(mdns_packets) / converging_for, 1);
    figure("scale_avahi_cpu_percent_converging", 100.0 * avahi_seconds / converging_for, 1);
    unconverged_ = std::move(pending);
    return {};
  }

  // What every machine's avahi-daemon has spent so far.
  double avahi_cpu_seconds() const {
    double seconds = 0;
    for (std::size_t machine = 0; machine < machines_; ++machine) {
      for (const pid_t pid :
           testing_support::processes_in_namespace(lan_.lab().namespace_name(machine))) {
        if (testing_support::command_name(pid) != "avahi-daemon") {
          continue;
        }
        if (auto usage = read_process_usage(pid)) {
          seconds += usage->cpu_seconds;
        }
      }
    }
    return seconds;
  }

  void note_lacking(const std::vector<std::size_t>& machines,
                    const std::vector<std::vector<std::string>>& lacking) const {
    for (const std::size_t machine : machines) {
      const std::vector<std::string>& missing = lacking[machine];
      std::string text;
      for (std::size_t i = 0; i < std::min(missing.size(), kMissingShown); ++i) {
        text += (i == 0 ? "" : "; ") + missing[i];
      }
      if (missing.size() > kMissingShown) {
        text += "; ...";
      }
      note(EngineLan::machine_name(machine) + " lacks " + std::to_string(missing.size()) + ": " +
           text);
    }
  }

  // Step 4: the LAN and every engine at rest.
  Status at_rest() {
    if (!pause_for(kSettle)) {
      return Error{"stopped"};
    }
    note("at rest for " + std::to_string(kRestTime.count()) +
         " s: mDNS on the bridge and every engine's CPU; load average " +
         std::to_string(load_average()));
    auto counter = LanPacketCounter::start(lan_.lab(), kMdnsPort);
    if (!counter) {
      return counter.error();
    }
    std::vector<std::size_t> all(machines_);
    std::iota(all.begin(), all.end(), 0);
    const auto counted_from = Clock::now();
    auto before = engine_usages(all);
    if (!before) {
      return before.error();
    }
    std::string slices;
    for (auto slice = kRestSlice; slice <= kRestTime; slice += kRestSlice) {
      const std::uint64_t so_far = (*counter)->counts().total();
      if (!pause_for(counted_from + slice - Clock::now())) {
        return Error{"stopped"};
      }
      slices += " " + std::to_string((*counter)->counts().total() - so_far);
    }
    auto after = engine_usages(all);
    const double counted_for = seconds_between(counted_from, Clock::now());
    if (!after) {
      return after.error();
    }
    const LanPacketCounter::Counts mdns = (*counter)->counts();
    counter->reset();
    note("mDNS datagrams: " + std::to_string(mdns.ipv4) + " over IPv4, " +
         std::to_string(mdns.ipv6) + " over IPv6 in " + std::to_string(counted_for) + " s (" +
         std::to_string(mdns.dropped) + " frames the counter missed); per " +
         std::to_string(kRestSlice.count()) + " s:" + slices);
    figure("scale_mdns_packets_per_s", static_cast<double>(mdns.total()) / counted_for, 1);
    std::vector<double> shares;
    for (std::size_t machine = 0; machine < machines_; ++machine) {
      shares.push_back(usage_between((*before)[machine], (*after)[machine]).cpu_percent);
    }

    std::string each;
    for (std::size_t machine = 0; machine < machines_; ++machine) {
      each += (machine == 0 ? "" : ", ") + EngineLan::machine_name(machine) + " " +
              std::to_string(shares[machine]);
    }
    note("every engine's CPU at rest, % of a core: " + each);
    std::vector<double> sorted = shares;
    std::sort(sorted.begin(), sorted.end());
    note("among " + std::to_string(machines_) + ": median " +
         std::to_string(sorted[sorted.size() / 2]) + ", highest " + std::to_string(sorted.back()));
    figure("scale_idle_cpu_percent_alone", alone_cpu_percent_, 3);
    figure("scale_idle_cpu_percent", shares.front(), 3);
    figure("scale_idle_cpu_ratio",
           alone_cpu_percent_ > 0 ? shares.front() / alone_cpu_percent_ : 0.0, 2);

    if (!unconverged_.empty()) {
      const auto answers = lan_.read_missing_peers(unconverged_, kTableWait);
      std::vector<std::vector<std::string>> lacking(machines_);
      for (std::size_t i = 0; i < unconverged_.size(); ++i) {
        lacking[unconverged_[i]] = answers[i] ? *answers[i] : std::vector{answers[i].error().text};
      }
      note("after the rest, of the engines that lacked peers:");
      note_lacking(unconverged_, lacking);
      for (const std::size_t machine : unconverged_) {
        if (!lacking[machine].empty()) {
          note(EngineLan::machine_name(machine) +
               "'s log on discovery:" + discovery_lines(machine));
        }
      }
    }
    return {};
  }

  // What the machine's engine logged about its mDNS daemon and announcements (that it
  // could not reach the daemon, a name collision, the end of browsing), each line after
  // "\n    ".
  std::string discovery_lines(std::size_t machine) const {
    std::ifstream log(lan_.home(machine) / "daemon.log");
    std::string lines;
    for (std::string line; std::getline(log, line);) {
      for (const std::string_view word : {"mDNS", "browsing", "announce"}) {
        if (line.find(word) != std::string::npos) {
          lines += "\n    " + line;
          break;
        }
      }
    }
    return lines.empty() ? " nothing" : lines;
  }

  // What the engines of `machines` have spent so far, in that order.
  Result<std::vector<ProcessUsage>> engine_usages(const std::vector<std::size_t>& machines) const {
    std::vector<ProcessUsage> usages;
    for (const std::size_t machine : machines) {
      auto usage = read_process_usage(lan_.engine(machine)->pid());
      if (!usage) {
        return Error{EngineLan::machine_name(machine) + ": " + usage.error().text};
      }
      usages.push_back(std::move(*usage));
    }
    return usages;
  }

  // Step 5: one sender, every other machine receiving.
  Status fan_out() {
    const std::size_t receivers = machines_ - 1;
    note("fan-out: " + std::to_string(kFanOutRate) + " messages/s from " +
         EngineLan::machine_name(0) + " to " + std::to_string(receivers) + " machines");
    for (const std::uint64_t count : {kWarmUpCount, kFanOutCount}) {
      if (auto heard = fan_run(fan_out_, kFanOutRate, count, receivers); !heard) {
        return heard.error();
      }
    }
    const std::vector<JackFanPeer::InputReport> reports = fan_out_.reports();
    std::vector<double> all;
    double worst_p99 = 0;
    std::size_t worst = 0;
    for (std::size_t receiver = 0; receiver < receivers; ++receiver) {
      const std::vector<double>& latencies = reports[receiver].latencies_us;
      all.insert(all.end(), latencies.begin(), latencies.end());
      if (const double p99 = summarize_latencies(latencies).p99; p99 > worst_p99) {
        worst_p99 = p99;
        worst = receiver + 1;
      }
    }
    note("the receiver with the highest p99: " + EngineLan::machine_name(worst) + ", " +
         std::to_string(worst_p99) + " us");
    const std::uint64_t sent = kFanOutCount * receivers;
    const LatencySummary summary = summarize_latencies(std::move(all));
    print_latency("scale_fanout_latency_us", summary, sent);
    figure("scale_fanout_lost_msgs", static_cast<double>(sent - summary.count), 0);
    figure("scale_fanout_p99_over_two_machines_us", summary.p99 - two_machine_p99_, 1);
    return {};
  }

  // Step 6: every other machine sending into machine 0's one port.
  Status fan_in() {
    const std::size_t senders = machines_ - 1;
    note("fan-in: " + std::to_string(kFanInRate) + " messages/s from each of " +
         std::to_string(senders) + " machines into " + EngineLan::machine_name(0) + "'s port");
    const std::uint64_t drops_before = receive_buffer_drops(lan_.lab(), 0);
    auto heard = fan_run(fan_in_, kFanInRate, kFanInCount, 1);
    if (!heard) {
      return heard.error();
    }
    const std::uint64_t drops = receive_buffer_drops(lan_.lab(), 0) - drops_before;
    const JackFanPeer::InputReport report = std::move(fan_in_.reports().front());
    std::string faulty;
    for (std::size_t sender = 0; sender < senders; ++sender) {
      if (report.checker.received(sender) != kFanInCount || report.checker.faults(sender) != 0) {
        faulty += " " + EngineLan::machine_name(sender + 1) + " (" +
                  std::to_string(report.checker.received(sender)) + " heard, " +
                  std::to_string(report.checker.faults(sender)) + " out of order)";
      }
    }
    if (!faulty.empty()) {
      note("fan-in: senders short or out of order:" + faulty);
    }
    note("fan-in: " + std::to_string(drops) + " datagrams dropped by " +
         EngineLan::machine_name(0) + "'s receive buffer");
    const std::uint64_t sent = kFanInCount * senders;
    figure("scale_fanin_lossfree", report.checker.complete(kFanInCount) ? 1 : 0, 0);
    figure("scale_fanin_msgs", static_cast<double>(sent), 0);
    figure("scale_fanin_received", static_cast<double>(report.checker.received()), 0);
    figure("scale_fanin_faults", static_cast<double>(report.checker.faults()), 0);
    print_latency("scale_fanin_latency_us", summarize_latencies(report.latencies_us), sent);
    return {};
  }

  EngineLan& lan_;
  JackFanPeer& fan_out_;
  JackFanPeer& fan_in_;
  const std::size_t machines_;
  double alone_cpu_percent_ = 0;
  double two_machine_p99_ = 0;
  std::vector<std::size_t> unconverged_;
};

Result<JackServer> start_server() {
  auto realtime = JackServer::start(testing_support::JackScheduling::realtime);
  if (realtime) {
    return realtime;
  }
  note("no realtime JACK server (" + realtime.error().text + "); normal scheduling");
  return JackServer::start(testing_support::JackScheduling::normal);
}

std::optional<std::size_t> machine_count(std::span<char* const> arguments) {
  if (arguments.empty()) {
    return kDefaultMachines;
  }
  const std::string_view text = arguments.front();
  std::size_t count = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (arguments.size() > 1 || failure != std::errc() || end != text.data() + text.size() ||
      count < 2 || count > kMaxMachines) {
    return std::nullopt;
  }
  return count;
}

int run_benchmark(std::span<char* const> arguments) {
  const std::optional<std::size_t> machines = machine_count(arguments);
  if (!machines) {
    std::fprintf(stderr, "usage: scale_bench [MACHINES]   (2 to %zu, default %zu)\n", kMaxMachines,
                 kDefaultMachines);
    return 2;
  }
  install_stop_handlers();
  ::signal(SIGPIPE, SIG_IGN);  // an engine that closed its console is an error, not our end
  figure("load_average_1min", load_average(), 2);
  figure("scale_machines", static_cast<double>(*machines), 0);
  auto server = start_server();
  if (!server) {
    note("scale benchmark skipped: " + server.error().text);
    return 0;
  }
  // The clients and the engines below go before the server does.
  auto fan_out = JackFanPeer::open("scale-fan-out", 1, *machines - 1);
  auto fan_in = fan_out ? JackFanPeer::open("scale-fan-in", *machines - 1, 1)
                        : Result<std::unique_ptr<JackFanPeer>>(fan_out.error());
  if (!fan_in) {
    note("scale benchmark failed: " + fan_in.error().text);
    return 1;
  }
  figure("scale_jack_realtime", (*fan_out)->server_is_realtime() ? 1 : 0, 0);
  note("bringing up " + std::to_string(*machines) + " machines with Avahi of their own");
  JackFanPeer& lister = **fan_out;
  auto lan = EngineLan::create({.machines = *machines,
                                .binary = kQuorvel,
                                .jack_ports = [&lister] { return lister.midi_ports(); },
                                .engine_patience = kEngineStartWait,
                                .give_up = [] { return stop_requested(); }});
  if (!lan) {
    note("scale benchmark skipped: " + lan.error().text);
    return 0;
  }
  Status done;
  {
    const Watchdog watchdog(kTimeLimit, (*lan)->lab().namespace_names());
    const FanSilenceOnExit quiet_fan_out(**fan_out);
    const FanSilenceOnExit quiet_fan_in(**fan_in);
    done = ScaleRun(**lan, **fan_out, **fan_in).run();
    note("ending the engines; " + std::to_string((*fan_out)->xruns()) +
         " xruns of the server over the run");
    (*lan)->stop_engines();
  }
  figure("load_average_1min", load_average(), 2);
  if (!done) {
    note("scale benchmark failed: " + done.error().text);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

// A benchmark that throws (memory exhausted) ends with the uncaught exception's report.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return quorvel::bench::run_benchmark(
      std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
