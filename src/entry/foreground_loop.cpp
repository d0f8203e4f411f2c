/*
 * Adapts the engine's hooks to the full-screen console: entered lines go through submit_line,
 * whose verdict decides whether run_console_loop carries on, and idle turns go to the signals and
 * the background tasks. The terminal is given back before the application is shut down.
 */
#include "entry/foreground_loop.hpp"

#include <chrono>
#include <utility>

#include "entry/termination_signals.hpp"
#include "terminal_ui/console_loop.hpp"
#include "terminal_ui/console_terminal.hpp"
#include "terminal_ui/tui_state.hpp"

namespace quorvel {

Status run_foreground_loop(LogReceiver log, const EngineHooks& hooks) {
  auto console = setup_terminal();
  if (!console) {
    return console.error();
  }
  TuiState state(std::move(log));
  const ConsoleLoopHooks loop_hooks{
      .submit =
          [&hooks](TuiState& view, const std::string& line) {
            switch (submit_line(line, Echo::kAsTyped, hooks.process_line)) {
              case Submitted::kQuit:
                return LoopStep::kStop;
              case Submitted::kClear:
                view.drain_log();  // the view goes as far as the clear, its echo included
                view.clear_lines();
                return LoopStep::kContinue;
              case Submitted::kIgnored:
              case Submitted::kHandled:
                break;
            }
            return LoopStep::kContinue;
          },
      .idle =
          [&hooks] {
            // A zero wait only polls, so an idle turn does not block here; a pending signal ends
            // the loop without another background turn.
            if (take_termination_signal(std::chrono::milliseconds(0))) {
              return LoopStep::kStop;
            }
            hooks.background_tasks();
            return LoopStep::kContinue;
          },
  };
  // Both error returns skip shut_down; run_engine then shuts the application down itself.
  if (Status ended = run_console_loop(*console, state, loop_hooks); !ended) {
    return ended;
  }
  if (Status restored = restore_terminal(*console); !restored) {
    return restored;
  }
  hooks.shut_down();
  return {};
}

}  // namespace quorvel
