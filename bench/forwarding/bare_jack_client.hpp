#pragma once
// The floor under an idle engine's CPU: a bare JACK client with one MIDI input port and a
// process callback that only fetches the port's buffer, the least a JACK MIDI application
// costs. It runs as a process of its own (this program again in the "bare" role), so
// that its CPU is measured as a machine's is, over the same window.
//
// Commands (standard input) and replies (standard output), one line each: "cpu" and
// "threads" as a machine answers them (machine_cpu.hpp); "quit" ends it, as does the end
// of input. "ready" once the client is active, with its port's full name:
// "ready CLIENT:in"; "error: ..." when the client cannot be opened.

#include <span>

#include "base/result.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

bool is_bare_client_role(std::span<char* const> arguments);
int run_bare_client(std::span<char* const> arguments);

// Starts the bare client on the JACK server named by JACK_DEFAULT_SERVER; it is ready
// once this returns, and `port` names its MIDI input.
struct BareClient {
  MachinePtr process;
  std::string port;
};
Result<BareClient> start_bare_client(const std::string& self);

}  // namespace quorvel::bench
