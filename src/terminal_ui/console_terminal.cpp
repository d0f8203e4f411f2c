/*
 * Switches a terminal into full-screen mode and back, and sends frames to it in between. A draw
 * asks for the current size, has render fill a buffer of that size, and writes the bytes the
 * screen gives back. The size of the last frame is kept between calls, so a resize forces a draw
 * even when the state is unchanged.
 */
#include "terminal_ui/console_terminal.hpp"

#include "terminal_ui/render.hpp"

namespace quorvel {

Status ConsoleTerminal::draw(const TuiState& state) { return draw_if_changed(state, true); }

Status ConsoleTerminal::draw_if_changed(const TuiState& state, bool state_changed) {
  const auto size = terminal_.size();
  if (!size) {
    return size.error();
  }
  // No size is stored before the first frame, so the first call draws even when state_changed is
  // false.
  const bool same_size =
      drawn_size_ && drawn_size_->columns == size->columns && drawn_size_->rows == size->rows;
  if (!state_changed && same_size) {
    return {};
  }
  drawn_size_ = *size;
  tui::CellBuffer& frame = screen_.begin_frame(size->columns, size->rows);
  render(frame, state);
  // A frame equal to the last one gives no bytes, and the write is then skipped.
  const std::string bytes = screen_.end_frame();
  return bytes.empty() ? Status{} : terminal_.write(bytes);
}

Result<ConsoleTerminal> setup_terminal(int input_fd, int output_fd) {
  tui::Terminal terminal(input_fd, output_fd);
  if (auto raw = terminal.enter_raw_mode(); !raw) {
    return raw.error();
  }
  if (auto written = terminal.write(kEnterAlternateScreen); !written) {
    return written.error();
  }
  if (auto written = terminal.write(kMouseReportingOn); !written) {
    return written.error();
  }
  if (auto size = terminal.size(); !size) {
    return size.error();
  }
  return ConsoleTerminal(std::move(terminal));
}

Status restore_terminal(ConsoleTerminal& console) {
  tui::Terminal& terminal = console.terminal();
  if (auto cooked = terminal.leave_raw_mode(); !cooked) {
    return cooked;
  }
  if (auto written = terminal.write(kLeaveAlternateScreen); !written) {
    return written;
  }
  if (auto written = terminal.write(kMouseReportingOff); !written) {
    return written;
  }
  return terminal.write(kShowCursor);
}

}  // namespace quorvel
