#pragma once
// The peer process: one machine's engine without its terminal, driven line by line by a
// test or a benchmark that runs it inside a simulated machine (`ip netns exec NS ...`).
// It opens the ports given on its command line (peer_options.hpp) with the engine's own
// start-up rules (QuorvelApp::open_port: virtual device, shared receive socket, one
// transport per network port, the port's threads; then the receive dispatcher), or runs
// the whole start-up sequence on a configuration file (with discovery and the startup
// commands). The test peer, the benchmark's machines and the console peer are this one
// program under three names.
//
// Standard output, one line each (a line break inside a console line is written "\n"):
//   with --log all, every console line of the engine as it is logged;
//   "ready" once the start-up has finished and every thread runs;
//   "error: TEXT" when start-up fails (then exit status 1; bad arguments: status 2) or a
//   command cannot be done.
// Standard input, one command a line; each reply is one line, in the order asked:
//   quit                  stop the test loop, discovery and the dispatcher, let go of the
//                         ports as a reload does, and wait until every thread of the
//                         engine has let go of what it holds (its end token); exit 0, or
//                         1 when one does not within 30 s. The end of input does the same.
//   peers                 "peers IP..." with the peer addresses discovery knows
//   cpu                   "cpu PROCESS_CPU_NS MONOTONIC_NS"
//   threads               "threads ID:NAME:CPU_SECONDS ...", a word per thread
//   udp                   "udp InErrors=N RcvbufErrors=N SndbufErrors=N": the datagrams
//                         this namespace dropped since the peer started
//   steady                "steady PLAYED LATE": the messages its steady ports played, and
//                         how many of them late (after their play time), since it started
//  With the memory backend, where the peer plays the applications (CLOCK_MONOTONIC times):
//   send NAME: HEX...     an application sends these bytes into port NAME
//   play NAME RATE COUNT [SIZE]   plays COUNT messages into port NAME, message k due at
//                         start + k / RATE (one that is due already goes at once, so a late
//                         wake-up shows as a short burst, never as fewer messages): of
//                         SIZE 3 (default) numbered notes (sequence_message.hpp), else
//                         System Exclusive messages of SIZE bytes. Plays run beside the
//                         other commands; "played NAME WORST_LAG_NS" once the last is in.
//   sends NAME            "sends NAME N T0 ... TN-1": when numbered note i of the last play
//                         entered NAME's destination (0: never)
//   expect NAME           forgets what NAME's source emitted so far; "expecting NAME"
//   progress NAME         "progress NAME RECEIVED FAULTS" (FAULTS: emissions that were not
//                         the numbered note expected next)
//   arrivals NAME         "arrivals NAME N SEQ:TIME ...": when NAME's source emitted each
//                         note that came in order
//   anything else         a console command for the engine's interpreter, whose own lines
//                         are followed by "end" once it has returned
//
// Threads: the main thread starts the engine and reads commands; one thread drains the
// log channel; one per play; the engine's threads run detached, as the engine starts
// them, each holding an end token of detached_loops().

#include <span>
#include <string_view>

namespace quorvel::testing_support {

// The peer's main: `program` names it in the usage text; the exit status.
int run_peer_shell(std::string_view program, std::span<const char* const> arguments);

}  // namespace quorvel::testing_support
