#include "jack_forwarding_part.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bare_jack_client.hpp"
#include "harness/jack_server.hpp"
#include "jack_bulk_transfer.hpp"
#include "jack_timed_peer.hpp"
#include "machine_cpu.hpp"
#include "whole_engine_idle.hpp"

namespace quorvel::bench {
namespace {

using testing_support::JackServer;
using testing_support::NetworkLab;

// The rate at which each machine's CPU per message is taken.
constexpr std::uint32_t kCpuRate = 20'000;
// After the loss-free steps, before the idle data path is measured: a step the machines
// could not keep up with leaves them busy with its backlog for a while.
constexpr std::chrono::seconds kSettle{3};
// How long a steady port learns the sender before its figures are taken (5 s).
constexpr std::uint64_t kSteadyLearningCount = std::uint64_t{5} * kLatencyRate;

class JackForwardingPart {
 public:
  explicit JackForwardingPart(const LabMachines& machines) : machines_(machines) {}

  Status run(JackParts parts) {
    note("JACK: private server");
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
    // The whole engine's figures do not depend on the data path's: a data-path step that
    // failed (a rate the machine could not keep up with at that moment) leaves them to take.
    const Status forwarded = parts.forwarding ? forwarding(play, hear, *server, parts) : Status{};
    if (!forwarded) {
      note("JACK: the data path's figures stopped: " + forwarded.error().text);
    }
    const Status whole = parts.whole_engine && !stop_requested()
                             ? print_whole_engine_idle(machines_, play, hear)
                             : Status{};
    return forwarded ? whole : forwarded;
  }

 private:
  // The data path between the two machines of the lab, real backend on both.
  Status forwarding(JackTimedPeer& play, JackTimedPeer& hear, JackServer& server,
                    const JackParts& parts) {
    note("JACK: the data path, real backend on both machines");
    // Every engine calls its JACK client "Quorvel" (JACK renames the later ones), so the
    // ports of a machine are the ones that appear while it starts.
    const auto inputs_before = play.midi_ports(JackPortIsInput);
    auto a = machines_.start(0, "jack");
    if (!a) {
      return a.error();
    }
    auto a_port = new_bench_port(inputs_before, play.midi_ports(JackPortIsInput));
    if (!a_port) {
      return a_port.error();
    }
    const auto outputs_before = play.midi_ports(JackPortIsOutput);
    auto b = machines_.start(1, "jack");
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
    std::vector<double> latencies = jack_latencies_us(play, hear);
    const auto same_cycle = std::count_if(latencies.begin(), latencies.end(),
                                          [](double latency) { return latency < 0; });
    note("JACK: " + std::to_string(same_cycle) + " of " + std::to_string(latencies.size()) +
         " messages reached the receiver in the cycle they were played in (negative latency: "
         "written at the cycle's first frame, before the sender's frame)");
    print_latency("jack_latency_us", summarize_latencies(std::move(latencies)), kLatencyCount);

    if (Status measured = steady_timing(play, hear, *b, *b_port); !measured || parts.timing_only) {
      return measured;
    }

    // Before the loss-free search: a step the machines cannot keep up with leaves them
    // busy with its backlog for a while after it.
    if (Status measured = print_idle_cpu(**a, **b, "jack_idle_cpu_percent"); !measured) {
      return measured;
    }
    if (Status measured = jack_cpu_per_message(play, hear, **a, **b);
        !measured || parts.forwarding_up_to_cpu) {
      return measured;
    }
    // The xrun figures compare two windows of a shared machine: their loads say how alike.
    note("JACK: loss-free steps; load average " + std::to_string(load_average()));
    auto steps = jack_steps(play, hear, **a, **b);
    if (!steps) {
      return steps.error();
    }
    figure("jack_lossfree_rate_msgs", steps->best, 0);
    if (Status measured = print_data_path_idle_ratio(play, **b); !measured) {
      return measured;
    }

    note("JACK: bursts and large SysEx messages");
    auto bulk = measure_bulk_transfer(server, *a_port, *b_port);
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

  // The steady-timing figures, from runs at kLatencyRate whose messages are played at
  // random frames: the same run through B's port as it is (immediate), then through B
  // started again with its port's timing steady, once it has learned the sender. B comes
  // back as it was, its port in `b_port`.
  Status steady_timing(JackTimedPeer& play, JackTimedPeer& hear, MachinePtr& b,
                       std::string& b_port) {
    note("JACK: steady timing, played at random frames of the cycle");
    const auto random_run = [&](std::uint64_t count) -> Result<Progress> {
      return jack_run(play, hear, kLatencyRate, count, JackTimedPeer::Frames::kRandom);
    };
    for (const std::uint64_t count : {kWarmUpCount, kLatencyCount}) {
      if (auto heard = random_run(count); !heard) {
        return heard.error();
      }
    }
    const LatencySummary immediate = summarize_latencies(jack_latencies_us(play, hear));
    print_latency("immediate_latency_us", immediate, kLatencyCount);
    figure("immediate_jitter_us", immediate.p99 - immediate.p50, 0);

    if (Status restarted = restart_b(hear, b, b_port, {"--timing", "steady"}); !restarted) {
      return restarted;
    }
    // The receiver learns the sender over its first seconds; then the measured run.
    if (auto learned = random_run(kSteadyLearningCount); !learned) {
      return learned.error();
    }
    auto before = steady_counts(*b);
    if (!before) {
      return before.error();
    }
    auto heard = random_run(kLatencyCount);
    if (!heard) {
      return heard.error();
    }
    auto after = steady_counts(*b);
    if (!after) {
      return after.error();
    }
    const LatencySummary steady = summarize_latencies(jack_latencies_us(play, hear));
    print_latency("steady_latency_us", steady, kLatencyCount);
    figure("steady_jitter_us", steady.p99 - steady.p50, 0);
    const double played = static_cast<double>(after->played - before->played);
    figure("steady_late_ratio",
           played > 0 ? static_cast<double>(after->late - before->late) / played : 0, 5);
    figure("steady_lossfree", heard->complete(kLatencyCount) ? 1 : 0, 0);
    note("JACK steady: " + describe(kLatencyRate, *heard, kLatencyCount) + "; " +
         std::to_string(after->late - before->late) + " played late");
    return restart_b(hear, b, b_port, {});
  }

  // Starts B again with `more` on its command line, and `hear` listening to its port.
  Status restart_b(JackTimedPeer& hear, MachinePtr& b, std::string& b_port,
                   const std::vector<std::string>& more) {
    b.reset();
    const auto outputs_before = hear.midi_ports(JackPortIsOutput);
    auto started = machines_.start(1, "jack", more);
    if (!started) {
      return started.error();
    }
    b = std::move(*started);
    auto port = new_bench_port(outputs_before, hear.midi_ports(JackPortIsOutput));
    if (!port) {
      return port.error();
    }
    b_port = *port;
    return hear.connect(b_port, hear.input_port());
  }

  struct SteadyCounts {
    std::uint64_t played = 0;
    std::uint64_t late = 0;
  };

  // What B's steady ports played so far, and how much of it late.
  static Result<SteadyCounts> steady_counts(MachineProcess& b) {
    auto words = reply_words(b.ask("steady", "steady", kReplyWait), 3);
    if (!words) {
      return words.error();
    }
    return SteadyCounts{std::stoull((*words)[1]), std::stoull((*words)[2])};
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
      std::optional<MachinesCpu> cpu_before;
      if (rate == kCpuRate) {
        auto both = machines_cpu(a, b);
        if (!both) {
          return both.error();
        }
        cpu_before = std::move(*both);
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
        if (Status measured = print_cpu_per_message(a, b, *cpu_before, count, "_inline_receive");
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

  // data_path_idle_ratio: machine B's data path at rest, its port still connected, after
  // the throughput runs, over a bare JACK client with one connected MIDI port measured over
  // the same window (bare_jack_client.hpp), both in percent of one core.
  Status print_data_path_idle_ratio(JackTimedPeer& play, MachineProcess& b) {
    constexpr BarePort kOneInput[] = {BarePort::input};
    auto bare = start_bare_client(machines_.self(), kOneInput);
    if (!bare) {
      return bare.error();
    }
    if (Status connected = play.connect(play.output_port(), bare->ports[0]); !connected) {
      return connected;
    }
    note("JACK: idle data path beside a bare JACK client over " +
         std::to_string(kIdleTime.count()) + " s");
    if (!pause_for(kSettle)) {
      return Error{"stopped"};
    }
    auto data_path_before = machine_cpu(b);
    auto bare_before = machine_cpu(*bare->process);
    if (!data_path_before || !bare_before || !pause_for(kIdleTime)) {
      return Error{"idle data path: no answer from a machine"};
    }
    auto data_path_after = machine_cpu(b);
    auto bare_after = machine_cpu(*bare->process);
    if (!data_path_after || !bare_after) {
      return Error{"idle data path: no answer from a machine"};
    }
    const auto share = [](const MachineCpu& earlier, const MachineCpu& later) {
      return 100.0 * (later.process_seconds - earlier.process_seconds) /
             (later.wall_seconds - earlier.wall_seconds);
    };
    const double data_path = share(*data_path_before, *data_path_after);
    const double floor = share(*bare_before, *bare_after);
    note("the idle data path's threads: " + thread_shares(*data_path_before, *data_path_after));
    note("the bare client's threads: " + thread_shares(*bare_before, *bare_after));
    figure("data_path_idle_cpu_percent", data_path, 3);
    figure("data_path_bare_jack_client_cpu_percent", floor, 3);
    figure("data_path_idle_ratio", floor > 0 ? data_path / floor : 0.0, 2);
    bare->process->quit(kReplyWait);
    return {};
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
  // `before` over the `count` messages of a run; where it went, as a note.
  static Status print_cpu_per_message(MachineProcess& a, MachineProcess& b,
                                      const MachinesCpu& before, std::uint64_t count,
                                      const std::string& suffix) {
    auto after = machines_cpu(a, b);
    if (!after) {
      return after.error();
    }
    const auto per_message = [count](double seconds) {
      return 1e6 * seconds / static_cast<double>(count);
    };
    const double send_seconds = after->a.process_seconds - before.a.process_seconds;
    const double recv_seconds = after->b.process_seconds - before.b.process_seconds;
    figure(("send_cpu_us_per_msg" + suffix).c_str(), per_message(send_seconds), 2);
    figure(("recv_cpu_us_per_msg" + suffix).c_str(), per_message(recv_seconds), 2);
    figure(("recv_msgs" + suffix).c_str(), static_cast<double>(count), 0);
    figure(("recv_cpu_seconds" + suffix).c_str(), recv_seconds, 3);
    note("machine a's threads over the run: " + thread_shares(before.a, after->a));
    note("machine b's threads over the run: " + thread_shares(before.b, after->b));
    return {};
  }

  // send_cpu_us_per_msg and recv_cpu_us_per_msg as between machines of their own: one run
  // at kCpuRate while the lab's receiving ends work on threads of their own, so that A is
  // not charged with B's network stack. The plain links come back afterwards.
  Status jack_cpu_per_message(JackTimedPeer& play, JackTimedPeer& hear, MachineProcess& a,
                              MachineProcess& b) {
    note("JACK: CPU per message, the lab's receiving ends on threads of their own");
    if (Status set = machines_.lab().set_receive_work(NetworkLab::ReceiveWork::on_link_threads);
        !set) {
      return set;
    }
    Status measured = [&]() -> Status {
      auto before = machines_cpu(a, b);
      if (!before) {
        return before.error();
      }
      const std::uint64_t count = std::uint64_t{kCpuRate} * kStepSeconds;
      auto progress = jack_run(play, hear, kCpuRate, count);
      if (!progress) {
        return progress.error();
      }
      if (!progress->complete(count)) {
        return Error{"the CPU run lost messages: " + describe(kCpuRate, *progress, count)};
      }
      return print_cpu_per_message(a, b, *before, count, "");
    }();
    Status restored = machines_.lab().set_receive_work(NetworkLab::ReceiveWork::on_sending_thread);
    return measured ? restored : measured;
  }

  const LabMachines& machines_;
};

}  // namespace

Status run_jack_part(const LabMachines& machines, JackParts parts) {
  return JackForwardingPart(machines).run(parts);
}

}  // namespace quorvel::bench
