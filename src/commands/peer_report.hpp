#pragma once
// "show peers": one line per remote engine and port this engine has heard, with what
// it received from it and lost on the way, when it last heard from it and the last
// round trip its pings measured; then the datagrams this machine's receive buffer
// dropped, which no single sender can be charged with. Where a port's timing is steady,
// three more columns show, per sender, the latency learned for it, the margin added to
// that, and how many of its messages came too late for their play time.
//
// Runs on the console's thread. It reads copies: the dispatcher's loss counts and steady
// senders, the answers to pings and discovery's table, each taken under its own lock (or
// sequence lock).

#include <chrono>
#include <string>
#include <vector>

#include "app/peer_round_trips.hpp"
#include "discovery/peer_device.hpp"
#include "transport/receive_losses.hpp"
#include "transport/steady_senders.hpp"

namespace quorvel {

class QuorvelApp;

// What the report is made from.
struct PeerSnapshot {
  ReceiveLosses::Counts received;
  std::vector<SteadySenders::Sender> steady;
  std::vector<PeerRoundTrips::Answer> answers;
  std::vector<PeerDevice> announced;  // for the host names of addresses
  std::chrono::steady_clock::time_point now;
};

// The report's lines, sorted by host, address and port.
std::vector<std::string> peer_report_lines(const PeerSnapshot& snapshot);

void show_peers(const QuorvelApp& app);

}  // namespace quorvel
