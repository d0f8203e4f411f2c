#pragma once
// The forwarding benchmark's JACK part: a private JACK server (dummy driver) with the real
// backend on both machines, played and heard by two JACK clients of this process. Its
// figures are listed in forwarding_bench.cpp.

#include "base/result.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

// Prints the JACK part's figures; without jackd it notes why they are skipped and
// succeeds.
Status run_jack_part(const LabMachines& machines);

}  // namespace quorvel::bench
