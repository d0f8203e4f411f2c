#pragma once
// The floor under the forwarding benchmark's latency: what a bare UDP datagram takes
// between the same two simulated machines, with nothing of the engine on its way. A
// sender in machine A plays datagrams of the engine's size for one 3-byte message (47
// bytes) at the latency run's rate, each carrying its sequence number and the
// CLOCK_MONOTONIC time it was sent; in machine B a receiver thread, blocked in recv() at
// the priority of the engine's data-path threads (raise_to_interactive_priority), notes
// when each arrived. The engine's latency over this floor, both measured in one run, is a
// figure that means something on any machine.
//
// Parent side: measure_udp_floor. Child side: this program again in the role "floor",
// inside a host of the lab, driven by lines like the machines (machine_process.hpp):
//   --role floor --side b --address IPV4
//     "listening PORT" once the receiver thread waits on IPV4:PORT;
//     expect     forgets what arrived; "expecting"
//     progress   "progress RECEIVED"
//     latencies  "latencies N", then N lines: the one-way time (ns) of each arrival
//                since the last expect
//   --role floor --side a --address IPV4
//     play TO_IPV4 PORT RATE COUNT   sends COUNT datagrams at RATE per second;
//                                    "played WORST_LAG_NS" once the last is sent
//   quit or the end of input ends either.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "harness/network_lab.hpp"
#include "latency_summary.hpp"

namespace quorvel::bench {

// True when the command line asks for the floor role ("--role floor ...").
bool is_floor_role(std::span<char* const> arguments);

// The floor role's main; its exit status.
int run_floor_role(std::span<char* const> arguments);

// Plays `warm_up` unmeasured datagrams, then `count` measured ones at `rate` from host 0
// to host 1 of `lab`, with `self` (this program's path) in the floor role on both.
Result<LatencySummary> measure_udp_floor(const testing_support::NetworkLab& lab,
                                         const std::string& self, std::uint32_t rate,
                                         std::uint64_t count, std::uint64_t warm_up);

}  // namespace quorvel::bench
