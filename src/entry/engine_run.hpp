#pragma once
// The engine run, once the single-instance port is held: the log channel, the
// application object, the banner, the working directory, the start-up sequence, the
// console loop of the chosen mode, and the shutdown.

#include "entry/single_instance.hpp"

namespace quorvel {

enum class EngineMode { kForeground, kDaemon };

// Runs the engine until it is told to stop ("quit" or "exit" in its console, Ctrl+C or
// Ctrl+D in the foreground console, SIGTERM, SIGINT); returns the exit status. 1 when
// the configuration cannot be used or the terminal fails. SIGTERM and SIGINT must be
// blocked before the call (see termination_signals.hpp).
int run_engine(EngineMode mode, SingleInstanceLock lock);

}  // namespace quorvel
