#pragma once
// The terminal while the console runs: raw mode, the alternate screen and mouse
// reporting on, and the screen that draws frames into it with differential updates.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "terminal_ui/tui_state.hpp"
#include "tui_toolkit/screen.hpp"
#include "tui_toolkit/terminal.hpp"

namespace quorvel {

// The exact sequences written around the console.
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
// Button presses, drag, all motion, urxvt coordinates, SGR coordinates.
inline constexpr std::string_view kMouseReportingOn =
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view kMouseReportingOff =
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

class ConsoleTerminal {
 public:
  explicit ConsoleTerminal(tui::Terminal terminal) : terminal_(std::move(terminal)) {}

  // Draws the state as one frame, writing only the cells that changed.
  Status draw(const TuiState& state);
  // The same, skipped when the caller knows the state is unchanged since the last frame
  // and the terminal kept its size: that frame would write nothing.
  Status draw_if_changed(const TuiState& state, bool state_changed);

  tui::Terminal& terminal() { return terminal_; }

 private:
  tui::Terminal terminal_;
  tui::Screen screen_;
  std::optional<tui::TerminalSize> drawn_size_;  // the size of the last frame
};

// Raw mode, the alternate screen, the five mouse modes, and a first size query; the
// first failing step is returned. Standard input and output unless told otherwise.
Result<ConsoleTerminal> setup_terminal(int input_fd = 0, int output_fd = 1);

// Raw mode off, the main screen back, mouse reporting off, the cursor shown; stops at
// the first failing step.
Status restore_terminal(ConsoleTerminal& console);

}  // namespace quorvel
