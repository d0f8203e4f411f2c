#pragma once
// SIGTERM and SIGINT are blocked in every thread of an engine and taken only by the
// engine's own wait, so they never land in a MIDI or network thread.

#include <chrono>

#include "base/result.hpp"

namespace quorvel {

// Blocks both signals in the calling thread (and so in every thread it starts later).
Status block_termination_signal_set();

// Waits at most `timeout` for SIGTERM or SIGINT; true when one was taken.
bool take_termination_signal(std::chrono::milliseconds timeout);

}  // namespace quorvel
