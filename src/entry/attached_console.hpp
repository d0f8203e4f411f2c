#pragma once
// The screen of "--attach": the full-screen console fed by an AttachSession.

#include "base/result.hpp"
#include "console_log/console_log.hpp"
#include "ipc/attach_session.hpp"

namespace quorvel {

// Runs the attached client's terminal UI until the user quits; see AttachConsole.
Status run_attached_console(AttachSession& session, LogReceiver& log);

}  // namespace quorvel
