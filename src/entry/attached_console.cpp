#include "entry/attached_console.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "entry/termination_signals.hpp"
#include "terminal_ui/console_loop.hpp"
#include "terminal_ui/console_terminal.hpp"
#include "terminal_ui/tui_state.hpp"

namespace quorvel {

Status run_attached_console(AttachSession& session, LogReceiver& log) {
  auto console = setup_terminal();
  if (!console) {
    return console.error();
  }
  TuiState state(std::move(log));
  const ConsoleLoopHooks hooks{
      .submit =
          [&session](TuiState& view, const std::string& line) {
            const std::string_view command = trim(line);
            if (command == "clear") {
              view.drain_log();  // whatever arrived before the clear goes with it
              view.clear_lines();
              return LoopStep::kContinue;
            }
            // After the engine went away the line is lost; the warning already says so.
            (void)session.send_line(line);
            return command == "quit" || command == "exit" ? LoopStep::kStop : LoopStep::kContinue;
          },
      .idle =
          [] {
            // Ended from outside (kill, a closed terminal window): leave as the user would.
            return take_termination_signal(std::chrono::milliseconds(0), Terminations::kConsole)
                       ? LoopStep::kStop
                       : LoopStep::kContinue;
          },
  };
  Status ended = run_console_loop(*console, state, hooks);
  (void)restore_terminal(*console);
  return ended;
}

}  // namespace quorvel
