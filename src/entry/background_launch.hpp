#pragma once
// The "--daemon" job: start this executable again as the background engine
// ("--daemon-internal"), and the tray beside it when there is one.

#include <sys/types.h>

#include "base/result.hpp"

namespace quorvel {

inline constexpr const char* kDaemonLogPath = "/tmp/quorvel-launch.log";

// Starts the background engine and returns its process id. Its standard error is
// appended to the daemon log file, which is never opened through a symbolic link.
Result<pid_t> launch_background_engine();

}  // namespace quorvel
