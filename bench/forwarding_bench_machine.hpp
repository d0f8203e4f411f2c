#pragma once
// One simulated machine of the forwarding benchmark: the engine's MIDI data path for one
// port, opened by the engine's own start-up rules (QuorvelApp::open_port: virtual device,
// shared receive socket, transport, forwarding thread; then the receive dispatcher), run
// inside a network namespace by the benchmark's parent (forwarding_bench.cpp), which
// drives it by lines.
//
// Arguments: --role machine --side a|b --backend memory|jack --address IPV4
//   side a: port "bench" in mode TX (a forwarding thread sends what is played into it);
//   side b: port "bench" in mode RX (the dispatcher emits what arrives from its source).
//   memory: the in-memory MIDI system; the machine plays the applications itself and
//           times the two ends with CLOCK_MONOTONIC (one clock for every namespace);
//   jack:   the real backend on the JACK server named by JACK_DEFAULT_SERVER; the parent's
//           own JACK clients play and listen.
//
// Commands (standard input) and replies (standard output), one line each:
//   play RATE COUNT  (a, memory) plays COUNT sequence messages at RATE per second into the
//                    port's destination; "played WORST_LAG_NS" once the last is in.
//   sends            (a, memory) "sends N", then N lines: the CLOCK_MONOTONIC time (ns) at
//                    which message i of the last play entered the destination's read
//                    procedure, i = 0..N-1 (0: never; meaningful for plays of at most
//                    262,144 messages).
//   expect           (b, memory) forgets what arrived so far; "expecting".
//   progress         (b, memory) "progress RECEIVED FAULTS" (FAULTS: arrivals that were not
//                    the message expected next).
//   arrivals         (b, memory) "arrivals N", then N lines "SEQUENCE TIME_NS": when the
//                    port's source emitted each message that arrived in order.
//   cpu              "cpu PROCESS_CPU_NS MONOTONIC_NS".
//   threads          "threads ID:NAME:CPU_SECONDS ...", one word per thread of the process
//                    (thread_cpu.hpp).
//   udp              "udp InErrors=N RcvbufErrors=N SndbufErrors=N": the datagrams its
//                    namespace dropped since this machine started.
//   quit             stops the threads and exits; so does the end of input.
// "ready" once the port is open and the threads run; "error: ..." when set-up fails.
// The engine's own console lines go to standard error (the first few, then a count).

#include <span>
#include <string_view>

namespace quorvel::bench {

inline constexpr std::string_view kMachineRole = "machine";
inline constexpr std::string_view kBenchPort = "bench";

// True when the command line asks for the machine role ("--role machine ...").
bool is_machine_role(std::span<char* const> arguments);

// The machine's main; its exit status.
int run_machine(std::span<char* const> arguments);

}  // namespace quorvel::bench
