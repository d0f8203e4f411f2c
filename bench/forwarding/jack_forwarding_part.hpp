#pragma once
// The forwarding benchmark's JACK part: a private JACK server (dummy driver) with the real
// backend on both machines, then the real engine on both, played and heard by two JACK
// clients of this process. Its figures are listed in forwarding_bench.cpp.

#include "base/result.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

// Which figures of the JACK part to take: the data path's between the lab's two machines,
// the whole engine's at rest (whole_engine_idle.hpp), or both; of the data path's, only
// its latency and steady timing (`timing_only`), or only those up to the CPU per message.
struct JackParts {
  bool forwarding = true;
  // The data path's figures only up to the CPU per message (its latency, idle CPU and
  // CPU per message), without the loss-free search and what follows it.
  bool forwarding_up_to_cpu = false;
  bool whole_engine = true;
  bool timing_only = false;
};

// Prints the JACK part's figures; without jackd it notes why they are skipped and
// succeeds.
Status run_jack_part(const LabMachines& machines, JackParts parts);

}  // namespace quorvel::bench
