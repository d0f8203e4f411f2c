#pragma once
// What a simulated machine of the forwarding benchmark spends: its process CPU, and the
// CPU of each of its threads (the machine's "cpu" and "threads" replies), so that a
// figure for the machine can be traced to the thread that spends it.

#include <string>

#include "base/result.hpp"
#include "machine_process.hpp"

namespace quorvel::bench {

struct MachineCpu {
  double process_seconds = 0;
  double wall_seconds = 0;  // CLOCK_MONOTONIC when it was taken
  std::string threads;      // the "threads" reply
};

Result<MachineCpu> machine_cpu(MachineProcess& machine);

// Both machines' readings, B's taken right after A's.
struct MachinesCpu {
  MachineCpu a;
  MachineCpu b;
};
Result<MachinesCpu> machines_cpu(MachineProcess& a, MachineProcess& b);

// "name (id) N ms, ..." for each thread that ran between two readings, most first.
std::string thread_shares(const MachineCpu& before, const MachineCpu& after);

}  // namespace quorvel::bench
