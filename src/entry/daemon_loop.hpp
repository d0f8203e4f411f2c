#pragma once
// The engine's loop in daemon mode. Its console is the console socket: the log pump
// writes every console line to the daemon log and to the attached clients, and the lines
// clients send are run here, on the calling thread, in arrival order. Each turn waits,
// in one wait, for SIGTERM or SIGINT, a line, or the background tasks' news or next
// deadline (without the hooks that tell those, the period), then runs every waiting
// line, then gives the background tasks their turn.
//
// The engine's own work comes in as hooks, so the loop knows nothing of the application.

#include <unistd.h>

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "console_log/console_log.hpp"
#include "entry/engine_hooks.hpp"

namespace quorvel {

struct DaemonSettings {
  std::string socket_path;  // socket_path() in the engine
  int log_file = STDERR_FILENO;
  // The turn when the hooks do not say when the background tasks are due.
  std::chrono::milliseconds period{50};
};

// Runs the daemon from its start line until "quit" or "exit" from a client, SIGTERM or
// SIGINT, and through its shutdown: socket file removed, `shut_down` (whose console
// lines still reach the daemon log and the clients), then the console closed (clients
// see the end of the stream). `log` is the receiving end of the process's log channel.
// SIGTERM and SIGINT must be blocked in every thread of the process. An error only when
// the console's threads or the signal wait cannot be set up.
Status run_daemon_loop(LogReceiver log, const EngineHooks& hooks, const DaemonSettings& settings);

}  // namespace quorvel
