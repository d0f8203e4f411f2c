#pragma once
// The signals that end a process of this program are blocked in every thread and taken
// only by its own wait, so they never land in a MIDI or network thread, and the process
// ends through its ordered path (terminal restored, ports closed). An engine ends on
// SIGTERM and SIGINT; an attached console also on SIGHUP, which it gets when its terminal
// window closes.

#include <chrono>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

enum class Terminations {
  kEngine,   // SIGTERM, SIGINT
  kConsole,  // SIGTERM, SIGINT, SIGHUP
};

// Blocks the signals in the calling thread (and so in every thread it starts later).
Status block_termination_signal_set(Terminations which = Terminations::kEngine);

// Waits at most `timeout` for one of the signals; true when one was taken.
bool take_termination_signal(std::chrono::milliseconds timeout,
                             Terminations which = Terminations::kEngine);

// A descriptor that is readable while one of the signals is pending, for a wait in
// poll() beside other events. The signals must be blocked already.
Result<UniqueFd> termination_signal_fd(Terminations which = Terminations::kEngine);

// Takes the pending signal of such a descriptor without waiting; true when one was.
bool take_termination_signal(const UniqueFd& signals);

}  // namespace quorvel
