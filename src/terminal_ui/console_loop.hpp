#pragma once
// The console's UI loop, shared by the foreground engine and the attach client: drain
// the log and draw, wait a short while for terminal input, apply the key map, and give
// the caller each submitted line and each idle turn. A turn in which nothing arrived
// and the terminal kept its size draws nothing: that frame would be the same.
//
// Runs on the thread that owns the terminal and the state until the user quits, a hook
// asks to stop, or the terminal fails.

#include <chrono>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "terminal_ui/console_terminal.hpp"
#include "terminal_ui/tui_state.hpp"

namespace quorvel {

enum class LoopStep { kContinue, kStop };

struct ConsoleLoopHooks {
  // A line the user submitted (as typed, never blank).
  std::function<LoopStep(TuiState&, const std::string& line)> submit;
  // A turn that brought no input: the place for background work, which reaches the
  // screen through the log channel.
  std::function<LoopStep()> idle;
};

// How long a turn waits for input before it counts as idle.
inline constexpr std::chrono::milliseconds kConsoleIdleWait{16};

// Success when the user quit (Ctrl+C, Ctrl+D) or a hook stopped the loop; the error of
// a failed draw, poll or read otherwise. The terminal is left set up either way.
Status run_console_loop(ConsoleTerminal& console, TuiState& state, const ConsoleLoopHooks& hooks);

}  // namespace quorvel
