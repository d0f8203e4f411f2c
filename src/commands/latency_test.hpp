#pragma once
// The latency test: pings every engine on the network through this machine's network
// ports and lists who answers, with the round trip. One cycle sends the pings, collects
// the pongs that the receive dispatcher hands over through the application's pong slot
// for a 2-second window, and prints the answers.
//
// "test" runs one cycle on the calling thread (the console's), which it blocks for the
// window. "test loop" runs cycles back to back on a detached thread of its own until its
// stop flag is seen; the thread owns its references to the transports, the slot and the
// flags. Cycles meet the dispatcher only through the slot's mutex.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "transport/peer_response.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

class QuorvelApp;

// How a cycle tells time. Tests shorten the window and fix the time stamps.
struct LatencyClock {
  std::chrono::steady_clock::duration window = std::chrono::seconds(2);
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

// Where a cycle sends its pings.
struct PingTargets {
  // The network ports' transports, one per interface address (the first met).
  std::vector<std::shared_ptr<TransportManager>> transports;
  // Every address discovery knows a peer at; empty without discovery.
  std::vector<std::string> peer_ips;
};

PingTargets ping_targets(const QuorvelApp& app);

// One answer line, or the line that says nobody answered; `stamp` is "HH:MM:SS.mmm".
std::string answer_line(std::string_view stamp, const PeerResponse& answer);
std::string no_answer_line(std::string_view stamp);

// "test": one cycle on this thread, with its "Pinging peers" notice and its count.
void run_single_latency_test(const QuorvelApp& app, const LatencyClock& clock = {});

// What the loop thread owns.
struct LatencyLoopInputs {
  PingTargets targets;
  std::shared_ptr<PongSlot> pong_sender;
  SharedFlag stop;
  SharedFlag running;
  Uuid instance_id{};
  LatencyClock clock;
};

// "test loop": cycles until `stop` is set at the start of a cycle or after a window;
// clears `running` when it ends. The caller sets the flags beforehand. An error only
// when the system refuses another thread.
Status start_latency_loop(LatencyLoopInputs inputs);

}  // namespace quorvel
