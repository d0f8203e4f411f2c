#pragma once
// The screen of "--attach": the full-screen console fed by an AttachSession. Lines the
// engine sends (and the client's own warnings) arrive on the log channel; a submitted
// line is sent to the engine untrimmed, except "clear", which only empties this
// client's view. Ctrl+C and Ctrl+D leave the engine running; "quit" and "exit" are sent
// (stopping the engine) and end the client too. The client echoes nothing itself: the
// engine's echo comes back as an ordinary line. SIGTERM, SIGINT and SIGHUP, which the
// caller blocked before any thread started (Terminations::kConsole), end the console like
// Ctrl+C: the terminal is restored and the engine keeps running.

#include "base/result.hpp"
#include "console_log/console_log.hpp"
#include "ipc/attach_session.hpp"

namespace quorvel {

// Sets up the terminal, runs the console until the user leaves, and restores the
// terminal (a failure to restore is ignored); the error of a failed set-up, draw or read.
Status run_attached_console(AttachSession& session, LogReceiver& log);

}  // namespace quorvel
