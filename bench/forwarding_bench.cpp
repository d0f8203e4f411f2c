// forwarding_bench: what the MIDI data path costs between two machines on one LAN.
//
// Two simulated machines, A and B, are network namespaces on a bridge (NetworkLab); each
// runs this program again in the machine role (forwarding_bench_machine.hpp), which opens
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
//   jack_idle_cpu_percent(_a/_b), and burst_lossless_msgs, large_sysex_max_bytes
//   (jack_bulk_transfer.hpp)
//   send_cpu_us_per_msg, recv_cpu_us_per_msg   machine A's and B's CPU per message over
//                                5 s at 20,000 messages/s, each machine charged with its own
//                                work only: for this run the lab's links do their receiving
//                                ends' work on threads of their own (where it went, thread
//                                by thread, on standard error)
//   send_cpu_us_per_msg_inline_receive, recv_cpu_us_per_msg_inline_receive   the same over
//                                the 20,000 messages/s step of the loss-free search, on the
//                                plain links, where A's sending thread also does B's
//                                network stack's work (NetworkLab::ReceiveWork)
//   jack_xruns_with_engines      the server's xruns during the loss-free steps
//   jack_xruns_without_engines   its xruns while the same steps are played again, each over
//                                the same time, with the machines gone (the parent's two
//                                JACK clients alone)
//   jack_xruns_added             the first less the second
// load_average_1min is printed at the start and at the end, for the context of the figures.
// Arguments "memory" and "jack" run only those parts (default: both).
//
// Needs root (namespaces); without jackd the JACK figures are skipped with the reason.
// Everything it makes (namespaces, processes, the JACK server) goes when it ends, also
// on failure or SIGINT/SIGTERM; the machines and the server die with it even when it is
// killed. A watchdog ends a run that overstays its time limit. Nothing is sent outside
// the lab's own namespaces.

#include <jack/jack.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/spawn.hpp"
#include "forwarding_bench_machine.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "jack_bulk_transfer.hpp"
#include "jack_timed_peer.hpp"
#include "latency_summary.hpp"
#include "machine_cpu.hpp"
#include "machine_process.hpp"
#include "reply_text.hpp"
#include "stop_request.hpp"
#include "udp_floor_probe.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using testing_support::JackServer;
using testing_support::NetworkLab;
using Clock = std::chrono::steady_clock;
using MachinePtr = std::unique_ptr<MachineProcess>;

constexpr std::uint32_t kRates[] = {1'000, 2'000, 5'000, 10'000, 20'000, 50'000, 100'000};
constexpr std::uint32_t kLatencyRate = 1'000;
constexpr std::uint64_t kLatencyCount = 10'000;  // 10 s
constexpr std::uint64_t kWarmUpCount = 100;
constexpr std::uint64_t kStepSeconds = 5;
// The rate at which each machine's CPU per message is taken, through JACK.
constexpr std::uint32_t kCpuRate = 20'000;
constexpr auto kIdleTime = 10s;
// A message that has not arrived this long after the previous one never will.
constexpr auto kArrivalStall = 1s;
constexpr auto kPoll = 20ms;
constexpr auto kReadyWait = 20s;
constexpr auto kReplyWait = 10s;
// A normal run takes about four minutes; past the limit the run is stopped, and past the
// grace as well the watchdog deletes the namespaces and ends the process.
constexpr auto kTimeLimit = 480s;
constexpr auto kGrace = 20s;

void figure(const char* name, double value, int decimals) {
  std::printf("%s: %.*f\n", name, decimals, value);
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "# %s\n", text.c_str());
  std::fflush(stderr);
}

double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one_minute = -1;
  loadavg >> one_minute;
  return one_minute;
}

double process_cpu_seconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Sleeps, unless a stop is requested meanwhile; false then.
bool pause_for(Clock::duration length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 100ms));
  }
  return !stop_requested();
}

// Ends the process, namespaces deleted, when the run does not end in time. The machines
// and the JACK server die with the process (their parent-death signal).
class Watchdog {
 public:
  explicit Watchdog(std::vector<std::string> namespaces)
      : thread_([this, namespaces = std::move(namespaces)] { watch(namespaces); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      MutexLock lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  void watch(const std::vector<std::string>& namespaces) {
    MutexLock lock(mutex_);
    if (wait_for_done(std::chrono::steady_clock::now() + kTimeLimit)) {
      return;
    }
    note("time limit reached: stopping");
    request_stop();
    if (wait_for_done(std::chrono::steady_clock::now() + kGrace)) {
      return;
    }
    note("the run did not stop: deleting its namespaces and ending");
    for (const std::string& name : namespaces) {
      (void)run_and_capture("ip", {"netns", "del", name});
    }
    std::fflush(stdout);
    ::_exit(3);
  }

  // True once done, false when `deadline` passes first.
  bool wait_for_done(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_) {
    while (!done_) {
      if (!ended_.wait_until(mutex_, deadline)) {
        return done_;
      }
    }
    return true;
  }

  Mutex mutex_;
  CondVar ended_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

Result<std::vector<std::string>> reply_words(Result<std::string> line, std::size_t count) {
  if (!line) {
    return line.error();
  }
  auto all = words(*line);
  if (all.size() < count) {
    return Error{"short reply: " + *line};
  }
  return all;
}

struct Progress {
  std::uint64_t received = 0;
  std::uint64_t faults = 0;
  bool complete(std::uint64_t count) const { return received == count && faults == 0; }
};

// Polls `progress` until `count` messages have arrived or arrivals stall.
template <typename ReadProgress>
Result<Progress> wait_for_arrivals(std::uint64_t count, ReadProgress read_progress) {
  auto last_change = Clock::now();
  std::uint64_t last_received = 0;
  for (;;) {
    Result<Progress> progress = read_progress();
    if (!progress || progress->received >= count) {
      return progress;
    }
    if (progress->received != last_received) {
      last_received = progress->received;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > kArrivalStall) {
      return progress;
    }
    if (stop_requested()) {
      return Error{"stopped"};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string describe(std::uint32_t rate, const Progress& progress, std::uint64_t count) {
  return std::to_string(rate) + "/s: " + std::to_string(progress.received) + " of " +
         std::to_string(count) + " arrived, " + std::to_string(progress.faults) +
         " out of sequence";
}

// Stops a JACK sender's play when it goes out of scope.
class SilenceOnExit {
 public:
  explicit SilenceOnExit(JackTimedPeer& sender) : sender_(sender) {}
  SilenceOnExit(const SilenceOnExit&) = delete;
  SilenceOnExit& operator=(const SilenceOnExit&) = delete;
  ~SilenceOnExit() { sender_.play(1, 0); }

 private:
  JackTimedPeer& sender_;
};

class ForwardingBench {
 public:
  ForwardingBench(NetworkLab& lab, std::string self) : lab_(lab), self_(std::move(self)) {}

  Status run_memory() {
    note("in-memory MIDI system: latency and idle CPU");
    auto a = start_machine(0, "memory");
    auto b = a ? start_machine(1, "memory") : Result<MachinePtr>(a.error());
    if (!b) {
      return b.error();
    }
    // The floor plays beside the engine's run rather than after it, so that both meet the
    // same moments of a shared machine (its slow wake-ups come and go in spells).
    note("latency, with bare UDP between the same machines at the same time: the floor");
    std::optional<Result<LatencySummary>> floor;
    std::thread floor_run([&] {
      floor.emplace(measure_udp_floor(lab_, self_, kLatencyRate, kLatencyCount, kWarmUpCount));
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
    if (Status measured = idle_cpu(**a, **b, "idle_cpu_percent"); !measured) {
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

  Status run_jack() {
    note("JACK: private server, real backend on both machines");
    auto server = [] {
      auto realtime = JackServer::start(testing_support::JackScheduling::realtime);
      if (realtime) {
        return realtime;
      }
      note("JACK: no realtime server (" + realtime.error().text + "); normal scheduling");
      return JackServer::start(testing_support::JackScheduling::normal);
    }();
    if (!server) {
      note("JACK figures skipped: " + server.error().text);
      return {};
    }
    // The peers and machines below go before the server does.
    auto sender = JackTimedPeer::open("fwdbench-sender");
    if (!sender) {
      return sender.error();
    }
    auto receiver = JackTimedPeer::open("fwdbench-receiver");
    if (!receiver) {
      return receiver.error();
    }
    JackTimedPeer& play = **sender;
    JackTimedPeer& hear = **receiver;
    figure("jack_realtime", play.server_is_realtime() ? 1 : 0, 0);
    const double period_us = 1e6 * play.period_frames() / play.sample_rate();
    figure("jack_period_us", period_us, 1);

    // Every engine calls its JACK client "Quorvel" (JACK renames the later ones), so the
    // ports of a machine are the ones that appear while it starts.
    const auto inputs_before = play.midi_ports(JackPortIsInput);
    auto a = start_machine(0, "jack");
    if (!a) {
      return a.error();
    }
    auto a_port = new_bench_port(inputs_before, play.midi_ports(JackPortIsInput));
    if (!a_port) {
      return a_port.error();
    }
    const auto outputs_before = play.midi_ports(JackPortIsOutput);
    auto b = start_machine(1, "jack");
    if (!b) {
      return b.error();
    }
    auto b_port = new_bench_port(outputs_before, play.midi_ports(JackPortIsOutput));
    if (!b_port) {
      return b_port.error();
    }
    // On every way out the sender falls silent before the machines close their clients
    // (machine A's client closes slowly while events stream into it).
    const SilenceOnExit silence_on_exit(play);
    if (Status connected = play.connect(play.output_port(), *a_port); !connected) {
      return connected;
    }
    if (Status connected = hear.connect(*b_port, hear.input_port()); !connected) {
      return connected;
    }

    // Latency: a warm-up, then the measured run.
    for (const std::uint64_t count : {kWarmUpCount, kLatencyCount}) {
      if (auto heard = jack_run(play, hear, kLatencyRate, count); !heard) {
        return heard.error();
      }
    }
    const JackTimedPeer::PlayReport played = play.play_report();
    const JackTimedPeer::ArrivalReport heard = hear.arrival_report();
    std::vector<double> latencies;
    for (std::size_t sequence = 0; sequence < played.times.size(); ++sequence) {
      if (heard.times[sequence] != 0) {
        latencies.push_back(static_cast<double>(static_cast<std::int64_t>(heard.times[sequence]) -
                                                static_cast<std::int64_t>(played.times[sequence])));
      }
    }
    const auto same_cycle = std::count_if(latencies.begin(), latencies.end(),
                                          [](double latency) { return latency < 0; });
    note("JACK: " + std::to_string(same_cycle) + " of " + std::to_string(latencies.size()) +
         " messages reached the receiver in the cycle they were played in (negative latency: "
         "written at the cycle's first frame, before the sender's frame)");
    print_latency("jack_latency_us", summarize_latencies(std::move(latencies)), kLatencyCount);

    // Before the loss-free search: a step the machines cannot keep up with leaves them
    // busy with its backlog for a while after it.
    if (Status measured = idle_cpu(**a, **b, "jack_idle_cpu_percent"); !measured) {
      return measured;
    }
    if (Status measured = jack_cpu_per_message(play, hear, **a, **b); !measured) {
      return measured;
    }
    // The xrun figures compare two windows of a shared machine: their loads say how alike.
    note("JACK: loss-free steps; load average " + std::to_string(load_average()));
    auto steps = jack_steps(play, hear, **a, **b);
    if (!steps) {
      return steps.error();
    }
    figure("jack_lossfree_rate_msgs", steps->best, 0);

    note("JACK: bursts and large SysEx messages");
    auto bulk = measure_bulk_transfer(*server, *a_port, *b_port);
    if (!bulk) {
      return bulk.error();
    }
    figure("burst_lossless_msgs", static_cast<double>(bulk->burst_lossless_msgs), 0);
    figure("large_sysex_max_bytes", static_cast<double>(bulk->large_sysex_max_bytes), 0);

    note("JACK: xruns of the loss-free steps played again without the machines; load average " +
         std::to_string(load_average()));
    a->reset();
    b->reset();
    auto baseline = baseline_xruns(play, steps->passed);
    if (!baseline) {
      return baseline.error();
    }
    figure("jack_xruns_with_engines", static_cast<double>(steps->xruns), 0);
    figure("jack_xruns_without_engines", static_cast<double>(*baseline), 0);
    figure("jack_xruns_added", static_cast<double>(steps->xruns) - static_cast<double>(*baseline),
           0);
    return {};
  }

 private:
  Result<MachinePtr> start_machine(std::size_t host, const std::string& backend) {
    const std::string side = host == 0 ? "a" : "b";
    std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL"};
    for (const std::string& word : lab_.exec_prefix(host)) {
      command.push_back(word);
    }
    for (const std::string& word :
         {self_, std::string("--role"), std::string(kMachineRole), std::string("--side"), side,
          std::string("--backend"), backend, std::string("--address"), lab_.address(host)}) {
      command.push_back(word);
    }
    auto machine = MachineProcess::start(command, "machine " + side + " (" + backend + ")");
    if (!machine) {
      return machine.error();
    }
    if (auto ready = (*machine)->await("ready", kReadyWait); !ready) {
      return ready.error();
    }
    return machine;
  }

  // The bench port among the ports that appeared: its JACK name is the port's name,
  // which the backend may follow with its direction ("bench in", "bench out").
  static Result<std::string> new_bench_port(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
    const std::string name = ":" + std::string(kBenchPort);
    for (const std::string& port : after) {
      const std::size_t at = port.rfind(name);
      const bool bench = at != std::string::npos &&
                         (at + name.size() == port.size() || port[at + name.size()] == ' ');
      if (bench && std::find(before.begin(), before.end(), port) == before.end()) {
        return port;
      }
    }
    return Error{"the machine's JACK port " + name + " did not appear"};
  }

  static Result<Progress> memory_progress(MachineProcess& b) {
    auto reply = reply_words(b.ask("progress", "progress", kReplyWait), 3);
    if (!reply) {
      return reply.error();
    }
    return Progress{std::stoull((*reply)[1]), std::stoull((*reply)[2])};
  }

  // A plays `count` messages at `rate`; B's arrivals are waited for.
  static Result<Progress> memory_run(MachineProcess& a, MachineProcess& b, std::uint32_t rate,
                                     std::uint64_t count) {
    if (auto expecting = b.ask("expect", "expecting", kReplyWait); !expecting) {
      return expecting.error();
    }
    const auto play_time = std::chrono::seconds(count / rate) + kReplyWait;
    auto played = reply_words(
        a.ask("play " + std::to_string(rate) + " " + std::to_string(count), "played", play_time),
        2);
    if (!played) {
      return played.error();
    }
    if (const double lag_us = std::stod((*played)[1]) / 1e3; lag_us > 1000) {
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
    auto sends = reply_words(a.ask("sends", "sends", kReplyWait), 2);
    if (!sends) {
      return sends.error();
    }
    std::vector<std::int64_t> sent_at;
    for (std::uint64_t i = 0, n = std::stoull((*sends)[1]); i < n; ++i) {
      auto line = a.read_line(kReplyWait);
      if (!line) {
        return line.error();
      }
      sent_at.push_back(std::stoll(*line));
    }
    auto arrivals = reply_words(b.ask("arrivals", "arrivals", kReplyWait), 2);
    if (!arrivals) {
      return arrivals.error();
    }
    std::vector<double> latencies;
    for (std::uint64_t i = 0, n = std::stoull((*arrivals)[1]); i < n; ++i) {
      auto line = reply_words(b.read_line(kReplyWait), 2);
      if (!line) {
        return line.error();
      }
      const std::uint64_t sequence = std::stoull((*line)[0]);
      if (sequence < sent_at.size() && sent_at[sequence] != 0) {
        latencies.push_back(static_cast<double>(std::stoll((*line)[1]) - sent_at[sequence]) / 1e3);
      }
    }
    return summarize_latencies(std::move(latencies));
  }

  // One step of the loss-free search, on fresh machines (the in-memory system keeps
  // every emission, which must not carry over from step to step).
  Result<bool> memory_step(std::uint32_t rate) {
    auto a = start_machine(0, "memory");
    auto b = a ? start_machine(1, "memory") : Result<MachinePtr>(a.error());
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

  // Where datagrams were dropped: each machine's UDP counters.
  static std::string udp_drops(MachineProcess& a, MachineProcess& b) {
    auto on_a = a.ask("udp", "udp", kReplyWait);
    auto on_b = b.ask("udp", "udp", kReplyWait);
    if (!on_a || !on_b) {
      return "";
    }
    return "; UDP on a:" + on_a->substr(3) + ", on b:" + on_b->substr(3);
  }

  struct JackStep {
    std::uint32_t rate = 0;
    std::uint64_t count = 0;
    Clock::duration took{};
  };
  struct JackSteps {
    std::uint32_t best = 0;
    std::vector<JackStep> passed;  // the loss-free ones, in order
    std::uint64_t xruns = 0;       // of the server, over the passed steps
  };

  // The loss-free search through JACK: each rate for kStepSeconds, stepping up until one
  // fails. The xruns of the steps that pass are counted, and at kCpuRate what each
  // machine spends per message.
  static Result<JackSteps> jack_steps(JackTimedPeer& play, JackTimedPeer& hear, MachineProcess& a,
                                      MachineProcess& b) {
    JackSteps steps;
    for (const std::uint32_t rate : kRates) {
      const std::uint64_t count = rate * kStepSeconds;
      std::optional<std::pair<MachineCpu, MachineCpu>> cpu_before;
      if (rate == kCpuRate) {
        auto on_a = machine_cpu(a);
        auto on_b = on_a ? machine_cpu(b) : Result<MachineCpu>(on_a.error());
        if (!on_b) {
          return on_b.error();
        }
        cpu_before.emplace(std::move(*on_a), std::move(*on_b));
      }
      const std::uint64_t xruns_before = play.xruns();
      const auto started = Clock::now();
      auto progress = jack_run(play, hear, rate, count);
      const auto took = Clock::now() - started;
      const std::uint64_t xruns = play.xruns() - xruns_before;
      if (!progress && stop_requested()) {
        return progress.error();
      }
      if (!progress) {
        // A busy machine's JACK cycles fell behind the play: this rate is not kept up.
        note("JACK " + std::to_string(rate) + "/s: " + progress.error().text + "; " +
             std::to_string(xruns) + " xruns");
        play.play(1, 0);
        break;
      }
      if (cpu_before) {
        if (Status measured = print_cpu_per_message(a, b, cpu_before->first, cpu_before->second,
                                                    count, "_inline_receive");
            !measured) {
          return measured.error();
        }
      }
      const JackTimedPeer::PlayReport report = play.play_report();
      note("JACK " + describe(rate, *progress, count) + udp_drops(a, b) +
           "; sender wrote at most " + std::to_string(report.most_in_one_cycle) +
           " events in one cycle, " + std::to_string(report.write_failures) +
           " did not fit its port buffer; " + std::to_string(xruns) + " xruns");
      if (!progress->complete(count) || report.write_failures != 0) {
        break;
      }
      steps.best = rate;
      steps.passed.push_back({rate, count, took});
      steps.xruns += xruns;
    }
    return steps;
  }

  // The same plays as `steps`, each over the same time, with no machine on the server.
  static Result<std::uint64_t> baseline_xruns(JackTimedPeer& play,
                                              const std::vector<JackStep>& steps) {
    const std::uint64_t before = play.xruns();
    for (const JackStep& step : steps) {
      const auto until = Clock::now() + step.took;
      play.play(step.rate, step.count);
      while (!play.finished_playing()) {
        if (stop_requested() || Clock::now() > until + kReplyWait) {
          play.play(1, 0);
          return Error{"the JACK sender did not finish playing"};
        }
        std::this_thread::sleep_for(kPoll);
      }
      if (!pause_for(until - Clock::now())) {
        return Error{"stopped"};
      }
    }
    return play.xruns() - before;
  }

  // send_cpu_us_per_msg and recv_cpu_us_per_msg (with `suffix`): each machine's CPU since
  // `a_before` and `b_before` over the `count` messages of a run; where it went, as a note.
  static Status print_cpu_per_message(MachineProcess& a, MachineProcess& b,
                                      const MachineCpu& a_before, const MachineCpu& b_before,
                                      std::uint64_t count, const std::string& suffix) {
    auto a_after = machine_cpu(a);
    auto b_after = a_after ? machine_cpu(b) : Result<MachineCpu>(a_after.error());
    if (!b_after) {
      return b_after.error();
    }
    const auto per_message = [count](double seconds) {
      return 1e6 * seconds / static_cast<double>(count);
    };
    figure(("send_cpu_us_per_msg" + suffix).c_str(),
           per_message(a_after->process_seconds - a_before.process_seconds), 2);
    figure(("recv_cpu_us_per_msg" + suffix).c_str(),
           per_message(b_after->process_seconds - b_before.process_seconds), 2);
    note("machine a's threads over the run: " + thread_shares(a_before, *a_after));
    note("machine b's threads over the run: " + thread_shares(b_before, *b_after));
    return {};
  }

  // send_cpu_us_per_msg and recv_cpu_us_per_msg as between machines of their own: one run
  // at kCpuRate while the lab's receiving ends work on threads of their own, so that A is
  // not charged with B's network stack. The plain links come back afterwards.
  Status jack_cpu_per_message(JackTimedPeer& play, JackTimedPeer& hear, MachineProcess& a,
                              MachineProcess& b) {
    note("JACK: CPU per message, the lab's receiving ends on threads of their own");
    if (Status set = lab_.set_receive_work(NetworkLab::ReceiveWork::on_link_threads); !set) {
      return set;
    }
    Status measured = [&]() -> Status {
      auto a_before = machine_cpu(a);
      auto b_before = a_before ? machine_cpu(b) : Result<MachineCpu>(a_before.error());
      if (!b_before) {
        return b_before.error();
      }
      const std::uint64_t count = std::uint64_t{kCpuRate} * kStepSeconds;
      auto progress = jack_run(play, hear, kCpuRate, count);
      if (!progress) {
        return progress.error();
      }
      if (!progress->complete(count)) {
        return Error{"the CPU run lost messages: " + describe(kCpuRate, *progress, count)};
      }
      return print_cpu_per_message(a, b, *a_before, *b_before, count, "");
    }();
    Status restored = lab_.set_receive_work(NetworkLab::ReceiveWork::on_sending_thread);
    return measured ? restored : measured;
  }

  static Result<Progress> jack_run(JackTimedPeer& play, JackTimedPeer& hear, std::uint32_t rate,
                                   std::uint64_t count) {
    hear.expect();
    play.play(rate, count);
    const auto deadline = Clock::now() + std::chrono::seconds(count / rate) + kReplyWait;
    while (!play.finished_playing()) {
      if (stop_requested() || Clock::now() > deadline) {
        return Error{"the JACK sender did not finish playing"};
      }
      std::this_thread::sleep_for(kPoll);
    }
    auto waited = wait_for_arrivals(count, [&]() -> Result<Progress> {
      return Progress{hear.received(), 0};
    });
    if (!waited) {
      return waited.error();
    }
    const SequenceChecker checker = hear.arrival_report().checker;
    return Progress{checker.received(), checker.faults()};
  }

  // Each machine's CPU while nothing is played. The parent's own share over the same
  // time is noted too: in the JACK run it is mostly its two idle JACK clients, the cost
  // of being a JACK client at all, to compare the machines with.
  static Status idle_cpu(MachineProcess& a, MachineProcess& b, const std::string& name) {
    note("idle CPU over " + std::to_string(kIdleTime.count()) + " s");
    const double parent_before = process_cpu_seconds();
    const auto idle_start = Clock::now();
    auto a_before = machine_cpu(a);
    auto b_before = a_before ? machine_cpu(b) : Result<MachineCpu>(a_before.error());
    if (!b_before || !pause_for(kIdleTime)) {
      return Error{"idle CPU: no answer from a machine"};
    }
    auto a_after = machine_cpu(a);
    auto b_after = a_after ? machine_cpu(b) : Result<MachineCpu>(a_after.error());
    if (!b_after) {
      return Error{"idle CPU: no answer from a machine"};
    }
    const double parent_share = 100.0 * (process_cpu_seconds() - parent_before) /
                                std::chrono::duration<double>(Clock::now() - idle_start).count();
    const auto share = [](const MachineCpu& before, const MachineCpu& after) {
      return 100.0 * (after.process_seconds - before.process_seconds) /
             (after.wall_seconds - before.wall_seconds);
    };
    const double on_a = share(*a_before, *a_after);
    const double on_b = share(*b_before, *b_after);
    note("machine a's threads while idle: " + thread_shares(*a_before, *a_after));
    note("machine b's threads while idle: " + thread_shares(*b_before, *b_after));
    figure(name.c_str(), std::max(on_a, on_b), 3);
    figure((name + "_a").c_str(), on_a, 3);
    figure((name + "_b").c_str(), on_b, 3);
    note("meanwhile this parent process used " + std::to_string(parent_share) + " % of a core");
    return {};
  }

  static void print_latency(const std::string& prefix, const LatencySummary& summary,
                            std::uint64_t sent) {
    if (summary.count < sent) {
      note(prefix + ": only " + std::to_string(summary.count) + " of " + std::to_string(sent) +
           " messages arrived in order");
    }
    note(prefix + " distribution: min " + std::to_string(summary.min) + ", p90 " +
         std::to_string(summary.p90) + ", p99.9 " + std::to_string(summary.p999));
    figure((prefix + "_p50").c_str(), summary.p50, 1);
    figure((prefix + "_p99").c_str(), summary.p99, 1);
    figure((prefix + "_max").c_str(), summary.max, 1);
  }

  NetworkLab& lab_;
  const std::string self_;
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

int run_benchmark(std::span<char* const> arguments) {
  bool memory = arguments.empty();
  bool jack = arguments.empty();
  for (const std::string_view part : arguments) {
    if (part == "memory") {
      memory = true;
    } else if (part == "jack") {
      jack = true;
    } else {
      std::fprintf(stderr, "usage: forwarding_bench [memory] [jack]   (default: both)\n");
      return 2;
    }
  }
  install_stop_handlers();
  ::signal(SIGPIPE, SIG_IGN);  // a machine that died is an error, not the end of the parent
  figure("load_average_1min", load_average(), 2);
  auto self = own_path();
  auto lab = self ? NetworkLab::create(2) : Result<NetworkLab>(self.error());
  if (!lab) {
    note("forwarding benchmark skipped: " + lab.error().text);
    return 0;
  }
  // The lab's bridge lives in a namespace of its own, named like the hosts' with "-sw".
  const std::string& first_host = lab->namespace_name(0);
  Watchdog watchdog(
      {first_host.substr(0, first_host.rfind('-')) + "-sw", first_host, lab->namespace_name(1)});
  ForwardingBench bench(*lab, *self);
  Status done = memory ? bench.run_memory() : Status{};
  if (done && jack) {
    done = bench.run_jack();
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
  if (quorvel::bench::is_floor_role(arguments)) {
    return quorvel::bench::run_floor_role(arguments);
  }
  return quorvel::bench::run_benchmark(arguments);
}
