#pragma once
// The engine's loop in the foreground: the full-screen console on the terminal. Each
// turn draws what was logged, and either handles the input that arrived or, after a
// quiet 16 ms, takes a pending SIGTERM or SIGINT (which end the loop as "quit" does)
// and gives the background tasks their turn. Lines the user enters are submitted by the
// same rules as in the daemon loop, echoed as typed; "clear" empties the view.
//
// Runs on the engine's main thread, which owns the terminal; SIGTERM and SIGINT must be
// blocked in every thread of the process.

#include "base/result.hpp"
#include "console_log/console_log.hpp"
#include "entry/engine_hooks.hpp"

namespace quorvel {

// Sets up the terminal and runs the console until "quit", "exit", Ctrl+C, Ctrl+D,
// SIGTERM or SIGINT; then restores the terminal and calls `shut_down`. An error when
// the terminal cannot be set up, drawn, read or restored: the shutdown is then not run
// (and after a failed set-up, draw or read the terminal is left as it is).
Status run_foreground_loop(LogReceiver log, const EngineHooks& hooks);

}  // namespace quorvel
