#pragma once
// The floor under an idle engine's CPU: a bare JACK client with MIDI ports of its own and a
// process callback that only fetches each input's buffer and clears each output's (which
// an output must do every cycle), the least a JACK MIDI application costs. It runs as a
// process of its own (this program again in the "bare" role), so that its CPU is measured
// as a machine's is, over the same window.
//
// Commands (standard input) and replies (standard output), one line each: "cpu" and
// "threads" as a machine answers them (machine_cpu.hpp); "quit" ends it, as does the end
// of input. "ready" once the client is active, with its ports' full names in the order
// asked: "ready CLIENT:in1 CLIENT:out2"; "error: ..." when the client cannot be set up.

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

bool is_bare_client_role(std::span<char* const> arguments);
int run_bare_client(std::span<char* const> arguments);

// Starts the bare client with `ports` on the JACK server named by JACK_DEFAULT_SERVER;
// it is ready once this returns, and `ports` names them, in the same order.
enum class BarePort { input, output };
struct BareClient {
  MachinePtr process;
  std::vector<std::string> ports;
};
Result<BareClient> start_bare_client(const std::string& self, std::span<const BarePort> ports);

}  // namespace quorvel::bench
