#pragma once
// Draws one frame of the console: the log view over all rows but the last, the input
// line with its prompt in the last row.

#include <cstddef>
#include <string>

#include "terminal_ui/tui_state.hpp"
#include "tui_toolkit/cell_buffer.hpp"

namespace quorvel {

// What the log view shows for `line_count` lines in `height` rows scrolled by `scroll`.
struct LogWindow {
  std::size_t first_line = 0;        // index of the top row's line; also the count above the view
  std::size_t effective_scroll = 0;  // the stored scroll clamped to what the log allows
};
LogWindow log_window(std::size_t line_count, std::size_t height, std::size_t scroll);

// The label over a scrolled view, for `lines_above` hidden lines.
std::string scroll_label(std::size_t lines_above);

// Fills the whole of `frame` (expected blank) from the state.
void render(tui::CellBuffer& frame, const TuiState& state);

}  // namespace quorvel
