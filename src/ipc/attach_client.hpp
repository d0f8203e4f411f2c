#pragma once
// The "--attach" job: a console client of a background engine. It connects, installs
// its own log channel (so every local console line, and every line the engine sends,
// reaches its screen), starts the session's receiver and hands over to the full-screen
// console; when that returns the connection is closed.

#include <functional>
#include <string>

#include "base/result.hpp"
#include "console_log/console_log.hpp"
#include "ipc/attach_session.hpp"

namespace quorvel {

// The screen of an attached client: draws what arrives on `log`, sends submitted lines
// through `session`, and returns when the user quits (or sent "quit" or "exit"), or
// with the terminal's error. It sets up and restores the terminal itself.
using AttachConsole = std::function<Status(AttachSession& session, LogReceiver& log)>;

// Runs the client against the engine at `path`. With no engine there, writes the
// not-running line (red) and the hint to standard error and succeeds without touching
// the terminal. Errors are the entry point's to report (exit status 1).
Status run_attach_client(const AttachConsole& console, const std::string& path);

}  // namespace quorvel
