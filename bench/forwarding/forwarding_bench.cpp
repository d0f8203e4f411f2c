// forwarding_bench: what the MIDI data path costs between two machines on one LAN.
//
// Two simulated machines, A and B, are network namespaces on a bridge (NetworkLab); each
// runs this program again in the machine role (lab_machines.hpp), which opens
// port "bench" the way the engine's start-up does: TX on A (forwarding thread), RX on B
// (receive dispatcher). The parent drives both through pipes and prints its figures, one
// "name: value" line each, on standard output; progress and diagnostics go to standard
// error.
//
// With the in-memory MIDI system on both machines, timed with CLOCK_MONOTONIC (one clock
// for every namespace): A plays sequence-numbered 3-byte messages into its destination
// and notes when each entered it; B notes when its source emitted each; the parent pairs
// them by sequence number.
//   latency_us_p50/_p99/_max     1,000 messages/s for 10 s (after 100 unmeasured ones)
//   udp_floor_us_p50/_p99        the floor under it, played at the same time: bare
//                                datagrams between the same machines at the same rate and
//                                count, to a blocking thread of the data path's priority
//                                (udp_floor_probe.hpp)
//   latency_ratio_p50/_p99       latency_us over udp_floor_us
//   lossfree_rate_msgs           the highest of 1k, 2k, 5k, 10k, 20k, 50k, 100k messages/s
//                                (5 s each, fresh machines each step, stepping up until one
//                                fails) at which every message arrives intact and in order
//   idle_cpu_percent(_a/_b)      each machine's CPU over 10 s with the port open and no MIDI,
//                                as a share of one core (the figure without suffix is the
//                                larger)
// Through a private JACK server (dummy driver, 48 kHz, 256 frames) with the real backend on
// both machines, played and heard by two JACK clients of the parent (jack_timed_peer.hpp),
// timed with the JACK clock at the frames of the events. The server runs in realtime
// mode, as on a musician's machine, wherever it may (jack_realtime 1; 0 when it had to
// fall back to normal scheduling, where xruns follow the machine's load rather than the
// engines' priorities):
//   jack_realtime, jack_period_us, jack_latency_us_p50/_p99/_max, jack_lossfree_rate_msgs,
//   immediate_latency_us_p50/_p99/_max, immediate_jitter_us (p99 - p50)
//                                1,000 messages/s for 10 s played at random frames of the
//                                cycle, through B's port as the engine opens it by default
//   steady_latency_us_p50/_p99/_max, steady_jitter_us, steady_late_ratio, steady_lossfree
//                                the same run through B started again with the port's
//                                timing steady, after 5 s in which it learns the sender: the
//                                latency and its spread, the share of messages B played
//                                late (after their play time), and 1 when every message
//                                arrived intact and in order (0 otherwise)
//   jack_idle_cpu_percent(_a/_b), and burst_lossless_msgs, large_sysex_max_bytes
//   (jack_bulk_transfer.hpp)
//   data_path_idle_cpu_percent, data_path_bare_jack_client_cpu_percent, data_path_idle_ratio
//                                machine B's data path at rest after the loss-free steps, its
//                                port still connected, against a bare JACK client with one
//                                connected MIDI port over the same 10 s (the floor), and
//                                their ratio
//   send_cpu_us_per_msg, recv_cpu_us_per_msg   machine A's and B's CPU per message over
//                                5 s at 20,000 messages/s, each machine charged with its own
//                                work only: for this run the lab's links do their receiving
//                                ends' work on threads of their own (where it went, thread
//                                by thread, on standard error); recv_msgs and
//                                recv_cpu_seconds, what the second is made of
//   send_cpu_us_per_msg_inline_receive, recv_cpu_us_per_msg_inline_receive   the same over
//                                the 20,000 messages/s step of the loss-free search, on the
//                                plain links, where A's sending thread also does B's
//                                network stack's work (NetworkLab::ReceiveWork)
//   jack_xruns_with_engines      the server's xruns during the loss-free steps
//   jack_xruns_without_engines   its xruns while the same steps are played again, each over
//                                the same time, with the machines gone (the parent's two
//                                JACK clients alone)
//   jack_xruns_added             the first less the second
// Then, the machines gone, the whole engine: the real quorvel binary on two machines with
// Avahi of their own, after a throughput run through them, at rest beside a bare JACK
// client over the same 30 s, and beside one with the engine's ports (whole_engine_idle.hpp):
//   engine_idle_cpu_percent, bare_jack_client_cpu_percent, engine_idle_ratio,
//   bare_jack_client_engine_ports_cpu_percent, engine_idle_ratio_engine_ports,
//   engine_idle_voluntary_switches_per_s, bare_jack_client_voluntary_switches_per_s
// Last, on a lab of three machines of its own, what a port's Network MIDI session adds to the
// way of a message against the Quorvel wire, beside a bare relay's floor
// (session_latency_part.hpp): session_added_latency_us_p50/_p99/_max,
// session_relay_floor_us_p50/_p99/_max and the counts matched.
// load_average_1min is printed at the start and at the end, for the context of the figures.
// Arguments "memory" and "jack" run only those parts, "idle" only the whole engine's figures
// of the JACK part, "steady" only the JACK data path's latency and steady timing, "cpu"
// only its data path's figures up to the CPU per message, "session" only the session's
// (default: all). The in-memory part is below; the JACK part is
// jack_forwarding_part.hpp, and what both share lab_machines.hpp.
//
// Needs root (namespaces); without jackd the JACK figures are skipped with the reason.
// Everything it makes (namespaces, processes, the JACK server) goes when it ends, also
// on failure or SIGINT/SIGTERM; the machines and the server die with it even when it is
// killed. A watchdog ends a run that overstays its time limit. Nothing is sent outside
// the lab's own namespaces.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bare_jack_client.hpp"
#include "base/result.hpp"
#include "harness/network_lab.hpp"
#include "jack_forwarding_part.hpp"
#include "lab_machines.hpp"
#include "latency_summary.hpp"
#include "machine_process.hpp"
#include "session_latency_part.hpp"
#include "stop_request.hpp"
#include "udp_floor_probe.hpp"
#include "watchdog.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using testing_support::NetworkLab;

// A normal run takes about five minutes; past the limit the run is stopped (watchdog.hpp).
constexpr std::chrono::seconds kTimeLimit{600};

// The in-memory part: latency against the floor, idle CPU and the loss-free rate.
class MemoryPart {
 public:
  explicit MemoryPart(const LabMachines& machines) : machines_(machines) {}

  Status run() {
    note("in-memory MIDI system: latency and idle CPU");
    auto a = machines_.start(0, "memory");
    auto b = a ? machines_.start(1, "memory") : Result<MachinePtr>(a.error());
    if (!b) {
      return b.error();
    }
    // The floor plays beside the engine's run rather than after it, so that both meet the
    // same moments of a shared machine (its slow wake-ups come and go in spells).
    note("latency, with bare UDP between the same machines at the same time: the floor");
    std::optional<Result<LatencySummary>> floor;
    std::thread floor_run([&] {
      floor.emplace(measure_udp_floor(machines_.lab(), machines_.self(), kLatencyRate,
                                      kLatencyCount, kWarmUpCount));
    });
    auto latency = memory_latency(**a, **b);
    floor_run.join();
    if (!latency) {
      return latency.error();
    }
    if (!*floor) {
      return floor->error();
    }
    print_latency("latency_us", *latency, kLatencyCount);
    const LatencySummary& bare = **floor;
    note("udp_floor_us distribution: min " + std::to_string(bare.min) + ", p90 " +
         std::to_string(bare.p90) + ", p99.9 " + std::to_string(bare.p999) + ", max " +
         std::to_string(bare.max));
    figure("udp_floor_us_p50", bare.p50, 1);
    figure("udp_floor_us_p99", bare.p99, 1);
    figure("latency_ratio_p50", latency->p50 / bare.p50, 2);
    figure("latency_ratio_p99", latency->p99 / bare.p99, 2);
    if (Status measured = print_idle_cpu(**a, **b, "idle_cpu_percent"); !measured) {
      return measured;
    }
    (*a)->quit(2s);
    (*b)->quit(2s);

    note("in-memory MIDI system: loss-free rate");
    std::uint32_t best = 0;
    for (const std::uint32_t rate : kRates) {
      auto passed = memory_step(rate);
      if (!passed) {
        return passed.error();
      }
      if (!*passed) {
        break;
      }
      best = rate;
    }
    figure("lossfree_rate_msgs", best, 0);
    return {};
  }

 private:
  static Result<Progress> memory_progress(MachineProcess& b) {
    auto reply = reply_words(b.ask("progress bench", "progress bench", kReplyWait), 4);
    if (!reply) {
      return reply.error();
    }
    return Progress{std::stoull((*reply)[2]), std::stoull((*reply)[3])};
  }

  // A plays `count` messages at `rate`; B's arrivals are waited for.
  static Result<Progress> memory_run(MachineProcess& a, MachineProcess& b, std::uint32_t rate,
                                     std::uint64_t count) {
    if (auto expecting = b.ask("expect bench", "expecting bench", kReplyWait); !expecting) {
      return expecting.error();
    }
    const auto play_time = std::chrono::seconds(count / rate) + kReplyWait;
    auto played =
        reply_words(a.ask("play bench " + std::to_string(rate) + " " + std::to_string(count),
                          "played bench", play_time),
                    3);
    if (!played) {
      return played.error();
    }
    if (const double lag_us = std::stod((*played)[2]) / 1e3; lag_us > 1000) {
      note("machine a played up to " + std::to_string(lag_us) + " us behind its schedule");
    }
    return wait_for_arrivals(count, [&] { return memory_progress(b); });
  }

  static Result<LatencySummary> memory_latency(MachineProcess& a, MachineProcess& b) {
    for (const std::uint64_t count : {kWarmUpCount, kLatencyCount}) {
      if (auto progress = memory_run(a, b, kLatencyRate, count); !progress) {
        return progress.error();
      }
    }
    // "sends bench N T0 ... TN-1" and "arrivals bench N SEQ:TIME ...", one line each.
    auto sends = reply_words(a.ask("sends bench", "sends bench", kReplyWait), 3);
    if (!sends) {
      return sends.error();
    }
    std::vector<std::int64_t> sent_at;
    for (std::size_t i = 3; i < sends->size(); ++i) {
      sent_at.push_back(std::stoll((*sends)[i]));
    }
    auto arrivals = reply_words(b.ask("arrivals bench", "arrivals bench", kReplyWait), 3);
    if (!arrivals) {
      return arrivals.error();
    }
    std::vector<double> latencies;
    for (std::size_t i = 3; i < arrivals->size(); ++i) {
      const std::string& pair = (*arrivals)[i];
      const std::size_t colon = pair.find(':');
      const std::uint64_t sequence = std::stoull(pair.substr(0, colon));
      if (colon != std::string::npos && sequence < sent_at.size() && sent_at[sequence] != 0) {
        latencies.push_back(
            static_cast<double>(std::stoll(pair.substr(colon + 1)) - sent_at[sequence]) / 1e3);
      }
    }
    return summarize_latencies(std::move(latencies));
  }

  // One step of the loss-free search, on fresh machines (the in-memory system keeps
  // every emission, which must not carry over from step to step).
  Result<bool> memory_step(std::uint32_t rate) {
    auto a = machines_.start(0, "memory");
    auto b = a ? machines_.start(1, "memory") : Result<MachinePtr>(a.error());
    if (!b) {
      return b.error();
    }
    const std::uint64_t count = rate * kStepSeconds;
    auto progress = memory_run(**a, **b, rate, count);
    if (!progress && stop_requested()) {
      return progress.error();
    }
    if (!progress) {
      // A busy machine could not play the rate in time: it is not kept up.
      note("memory " + std::to_string(rate) + "/s: " + progress.error().text);
      return false;
    }
    note("memory " + describe(rate, *progress, count) + udp_drops(**a, **b));
    return progress->complete(count);
  }

  const LabMachines& machines_;
};

// This program's own path, for the machines (inside `ip netns exec`, /proc/self/exe
// would be ip's).
Result<std::string> own_path() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return Error{"cannot read /proc/self/exe"};
  }
  return std::string(path, static_cast<std::size_t>(length));
}

// The parts on two machines: the in-memory one and the JACK one, as asked.
Status run_two_machine_parts(const std::string& self, bool memory, const JackParts& jack) {
  auto lab = NetworkLab::create(2);
  if (!lab) {
    note("two-machine parts skipped: " + lab.error().text);
    return {};
  }
  const Watchdog watchdog(kTimeLimit, lab->namespace_names());
  const LabMachines machines(*lab, self);
  Status done = memory ? MemoryPart(machines).run() : Status{};
  if (done && (jack.forwarding || jack.whole_engine)) {
    done = run_jack_part(machines, jack);
  }
  return done;
}

int run_benchmark(std::span<char* const> arguments) {
  bool memory = arguments.empty();
  bool session = arguments.empty();
  JackParts jack{.forwarding = arguments.empty(), .whole_engine = arguments.empty()};
  for (const std::string_view part : arguments) {
    if (part == "memory") {
      memory = true;
    } else if (part == "jack") {
      jack = {.forwarding = true, .whole_engine = true};
    } else if (part == "idle") {
      jack.whole_engine = true;
    } else if (part == "steady") {
      jack.forwarding = true;
      jack.timing_only = true;
    } else if (part == "cpu") {
      jack.forwarding = true;
      jack.forwarding_up_to_cpu = true;
    } else if (part == "session") {
      session = true;
    } else {
      std::fprintf(stderr,
                   "usage: forwarding_bench [memory] [jack] [idle] [steady] [cpu] [session]   "
                   "(default: all)\n");
      return 2;
    }
  }
  install_stop_handlers();
  ::signal(SIGPIPE, SIG_IGN);  // a machine that died is an error, not the end of the parent
  figure("load_average_1min", load_average(), 2);
  auto self = own_path();
  if (!self) {
    note("forwarding benchmark skipped: " + self.error().text);
    return 0;
  }
  Status done = memory || jack.forwarding || jack.whole_engine
                    ? run_two_machine_parts(*self, memory, jack)
                    : Status{};
  if (done && session) {
    done = run_session_part(*self);  // a lab of three machines of its own
  }
  figure("load_average_1min", load_average(), 2);
  if (!done) {
    note("forwarding benchmark failed: " + done.error().text);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

// A benchmark that throws (memory exhausted) ends with the uncaught exception's report.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  const std::span<char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  if (quorvel::bench::is_machine_role(arguments)) {
    return quorvel::bench::run_machine(arguments);
  }
  if (quorvel::bench::is_bare_client_role(arguments)) {
    return quorvel::bench::run_bare_client(arguments);
  }
  if (quorvel::bench::is_floor_role(arguments)) {
    return quorvel::bench::run_floor_role(arguments);
  }
  return quorvel::bench::run_benchmark(arguments);
}
