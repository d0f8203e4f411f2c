#pragma once
// The whole engine at rest, as a user runs it: the real quorvel binary as the background
// engine ("--daemon-internal", what "--daemon" and the user service start) from a
// "quorvel.ini" of a few ports, on two simulated machines of the lab, each with its own
// avahi-daemon (harness/engine_machine.hpp), both JACK clients of the benchmark's private
// server. Engine A sends port "keys" and receives "pads"; engine B, the one measured,
// receives "keys" and "clock" and sends "pads". The benchmark's JACK sender plays into A's
// "keys" and B's "pads" and its receiver hears B's "keys" and "clock", so a throughput run
// takes MIDI through B both ways. Then, every port still connected and nothing played, B's
// process (all its threads: data path, discovery, daemon loop, console server,
// supervision) is read from /proc (process_usage.hpp) over kWholeEngineIdleTime, beside
// two bare JACK clients (bare_jack_client.hpp) read the same way over the same window:
// one with one connected input, and one with the measured engine's ports connected as
// its are (an input fed, two outputs heard), what its JACK client alone costs:
//   engine_idle_cpu_percent, bare_jack_client_cpu_percent   in percent of one core
//   engine_idle_ratio                                       the first over the second
//   bare_jack_client_engine_ports_cpu_percent,              the second floor, and the
//   engine_idle_ratio_engine_ports                          engine's CPU over it
//   engine_idle_voluntary_switches_per_s,                   their threads' voluntary
//   bare_jack_client_voluntary_switches_per_s               context switches: wake-ups
// Where they went, thread by thread, the load average and the server's xruns over the
// window go to standard error as notes. Without avahi-daemon the figures are skipped
// with the reason.
//
// Runs on the benchmark's main thread while no machine of the lab runs (it uses the
// lab's hosts); what it starts ends before it returns, the engines by their own ordered
// shutdown.

#include "base/result.hpp"
#include "jack_timed_peer.hpp"
#include "lab_machines.hpp"

namespace quorvel::bench {

Status print_whole_engine_idle(const LabMachines& machines, JackTimedPeer& play,
                               JackTimedPeer& hear);

}  // namespace quorvel::bench
