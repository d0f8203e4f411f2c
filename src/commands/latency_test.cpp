/*
 * Each latency cycle opens a fresh channel, puts its sender into the shared pong slot, sends one
 * serialized ping to every target and drains the receiver until the window closes. The single test
 * and the loop share these two steps; they differ in what they print and in whether a stop flag
 * can cut the wait short. The slot holds one sender at a time, so cycles that share a slot must
 * not overlap.
 */
#include "commands/latency_test.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <unordered_set>
#include <utility>

#include "app/detached_thread.hpp"
#include "app/quorvel_app.hpp"
#include "base/local_time.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/midi_packet.hpp"
#include "transport/multicast_sockets.hpp"

namespace quorvel {
namespace {

void log_line(std::string text) { send_log(LogMessage::plain(std::move(text))); }

// Cycle steps 1 to 4: the slot gets this cycle's sender, then the pings go out.
Receiver<PeerResponse> send_pings(const PingTargets& targets, PongSlot& pong_sender,
                                  const Uuid& instance_id) {
  auto channel = make_unbounded_channel<PeerResponse>();
  // The sender must be in place before the first ping leaves, or a quick pong would find the slot
  // empty and be lost. Any sender still in the slot is replaced.
  pong_sender.lock()->emplace(std::move(channel.sender));

  const std::vector<std::uint8_t> ping = MidiPacket::new_ping(instance_id).serialize();
  for (const auto& transport : targets.transports) {
    transport->send_ctrl_unicast(ping, transport->multicast_addr());
  }
  // Known peers are pinged through the first transport only, so a peer is not pinged again for
  // each local interface. The check also keeps front() off an empty vector.
  if (!targets.transports.empty()) {
    for (const std::string& ip : targets.peer_ips) {
      // An address that yields no endpoint is skipped, and the remaining peers are still pinged.
      if (const auto peer = ipv4_endpoint(ip, kMulticastPort)) {
        targets.transports.front()->send_ctrl_unicast(ping, *peer);
      }
    }
  }
  return std::move(channel.receiver);
}

// Cycle steps 5 and 6: the answers of the window, each address once (the first answer
// wins); then the slot is emptied, so later pongs are dropped. `stop`, when given, is
// read before each wait and ends the window early.
std::vector<PeerResponse> collect_answers(Receiver<PeerResponse>& answers, PongSlot& pong_sender,
                                          std::chrono::steady_clock::duration window,
                                          const std::atomic<bool>* stop) {
  // The deadline uses the steady clock, so a change of the system time cannot stretch or cut the
  // window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::vector<PeerResponse> kept;
  std::unordered_set<std::string> seen;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A stop raised during a wait is noticed only once that wait returns, with an answer or at the
    // deadline.
    if (now >= deadline || (stop != nullptr && stop->load())) {
      break;
    }
    std::optional<PeerResponse> answer = answers.recv_for(deadline - now);
    if (!answer) {
      if (answers.is_closed()) {
        break;  // the slot was emptied under the cycle (a full restart): nothing more comes
      }
      continue;
    }
    // The key is the address, so a peer that answers both the multicast and the unicast ping is
    // kept once, with the round trip of its earlier answer. The result stays in order of arrival.
    if (seen.insert(answer->ip).second) {
      kept.push_back(std::move(*answer));
    }
  }
  pong_sender.lock()->reset();
  return kept;
}

std::string stamp_of(const LatencyClock& clock) { return local_time_hms_millis(clock.wall_now()); }

void log_answers(const std::vector<PeerResponse>& answers, std::string_view stamp) {
  for (const PeerResponse& answer : answers) {
    log_line(answer_line(stamp, answer));
  }
}

// By value: the loop owns its inputs for its whole life (see start_detached_loop).
void run_latency_loop(LatencyLoopInputs in) {  // NOLINT(performance-unnecessary-value-param)
  // No sleep is needed between cycles, because collect_answers normally uses up the whole window.
  while (!in.stop->load()) {
    Receiver<PeerResponse> channel = send_pings(in.targets, *in.pong_sender, in.instance_id);
    const std::vector<PeerResponse> answers =
        collect_answers(channel, *in.pong_sender, in.clock.window, in.stop.get());
    // A stop during the window discards the answers already collected, so no answer line follows
    // it.
    if (in.stop->load()) {
      break;
    }
    const std::string stamp = stamp_of(in.clock);
    if (answers.empty()) {
      log_line(no_answer_line(stamp));
    } else {
      log_answers(answers, stamp);
    }
    log_line("");
  }
  // This comes last, after the final output, so whoever sees the flag cleared knows the loop
  // prints nothing more.
  in.running->store(false);
}

}  // namespace

PingTargets ping_targets(const QuorvelApp& app) {
  PingTargets targets;
  std::unordered_set<std::string> addresses;
  for (const auto& [name, transport] : app.transports()) {
    // Ports on one interface would send the same group ping twice; only the first transport met
    // for an address is kept.
    if (addresses.insert(transport->interface_ip()).second) {
      targets.transports.push_back(transport);
    }
  }
  if (app.discovery) {
    targets.peer_ips = app.discovery->get_unique_peer_ips();
  }
  return targets;
}

std::string answer_line(std::string_view stamp, const PeerResponse& answer) {
  // Integer division drops the fraction: 999 stays in microseconds, while 1000 and 1999 both show
  // as "1 ms".
  const std::string rtt = answer.rtt_us < 1000 ? fmt::format("{} \u00B5s", answer.rtt_us)
                                               : fmt::format("{} ms", answer.rtt_us / 1000);
  const std::string release =
      answer.version.empty()
          ? std::string()
          : styled(fmt::format("  v{}  build {}", answer.version, answer.build), kGrey);
  // Columns are padded before they are styled, since colour codes inside the text would otherwise
  // count towards the width.
  return fmt::format("  {}  {}  {}  {}  {}{}", styled(stamp, kGrey), styled("ok", kGreen),
                     styled(pad_right(answer.hostname, 20), kCyan),
                     styled(pad_right(answer.ip, 18), kGrey), rtt, release);
}

std::string no_answer_line(std::string_view stamp) {
  return fmt::format("  {}  {}", styled(stamp, kGrey), styled("No peers responded.", kYellow));
}

void run_single_latency_test(const QuorvelApp& app, const LatencyClock& clock) {
  const PingTargets targets = ping_targets(app);
  Receiver<PeerResponse> channel = send_pings(targets, *app.pong_sender, app.instance_id);
  log_line("Pinging peers... (2s)");
  log_line("");
  const std::vector<PeerResponse> answers =
      collect_answers(channel, *app.pong_sender, clock.window, nullptr);
  const std::string stamp = stamp_of(clock);
  // With no answers the output ends here, without the blank line and the count.
  if (answers.empty()) {
    log_line(no_answer_line(stamp));
    return;
  }
  log_answers(answers, stamp);
  log_line("");
  log_line(fmt::format("{} peer(s) responded.", answers.size()));
}

Status start_latency_loop(LatencyLoopInputs inputs) {
  return start_detached_loop("quorvel-latency", run_latency_loop, std::move(inputs));
}

}  // namespace quorvel
