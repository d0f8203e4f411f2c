#pragma once
// The engine modes, once the single-instance port is held.

#include "entry/single_instance.hpp"

namespace quorvel {

enum class EngineMode { kForeground, kDaemon };

// Blocks SIGTERM and SIGINT for the whole process, so that they are only ever taken by
// the engine's own wait. Call on the main thread before any other thread starts.
void block_termination_signals();

// Runs the engine until it is told to stop (SIGTERM, SIGINT, or in the foreground
// "quit", "exit", Ctrl+C or Ctrl+D in the console); returns the exit status.
int run_engine(EngineMode mode, SingleInstanceLock lock);

}  // namespace quorvel
