/*
 * Paints the console state into a cell buffer. The last row holds the input line and the rows
 * above it show the log: log_window picks the lines in view from the log's length, the height and
 * the stored scroll, and msg_to_line styles them one by one. The state is only read, so a scroll
 * that is too large is clamped for this frame and stays stored as it was.
 */
#include "terminal_ui/render.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "terminal_ui/console_palette.hpp"
#include "terminal_ui/message_lines.hpp"
#include "tui_toolkit/glyph.hpp"

namespace quorvel {
namespace {

using tui::Rect;
using tui::Style;

// Must equal the width of kPrompt, because the input text starts right after these columns.
constexpr int kPromptColumns = 10;
constexpr int kLabelMaxColumns = 50;

void render_log(tui::CellBuffer& frame, const Rect& view, const TuiState& state) {
  if (view.empty()) {
    return;
  }
  // Only the rows in view are converted: what is drawn is the same as converting the
  // whole log, at a cost that follows the window's height, not the log's length.
  const std::vector<LogMessage>& lines = state.lines();
  const auto height = static_cast<std::size_t>(view.height);
  const LogWindow window = log_window(lines.size(), height, state.scroll());
  for (std::size_t row = 0; row < height && window.first_line + row < lines.size(); ++row) {
    frame.put_line(view.x, view.y + static_cast<int>(row),
                   msg_to_line(lines[window.first_line + row]), view.right());
  }
  // The clamped scroll decides, so a log that fits the view has no label. Painted after the rows,
  // the label covers the right end of the top one.
  if (window.effective_scroll > 0) {
    const int box_width = std::min(view.width, kLabelMaxColumns);
    const Style label_style = Style{}
                                  .with_fg(tui::Color::named(tui::NamedColor::kBlack))
                                  .with_bg(tui::Color::named(tui::NamedColor::kDarkGray));
    frame.put_text(view.right() - box_width, view.y, scroll_label(window.first_line), label_style,
                   view.right());
  }
}

// The input line from a start chosen so that the cursor is always in view; the cursor
// cell is shown reversed (the terminal's own cursor stays hidden).
void render_input(tui::CellBuffer& frame, const Rect& area, const tui::LineEditor& input) {
  if (area.empty()) {
    return;
  }
  const std::u32string& text = input.code_points();
  const std::size_t cursor = input.cursor();
  std::size_t start = cursor;
  int columns = 1;  // the cursor cell itself
  // Walks back from the cursor while glyphs still fit beside its cell. With 50 one-column
  // characters, the cursor at the end and 10 columns, nine fit and start becomes 41.
  while (start > 0) {
    const int width = tui::glyph_width(tui::visible_glyph(text[start - 1]));
    if (columns + width > area.width) {
      break;
    }
    columns += width;
    --start;
  }
  int x = area.x;
  for (std::size_t i = start; i < text.size() && x < area.right(); ++i) {
    const char32_t glyph = tui::visible_glyph(text[i]);
    const int width = tui::glyph_width(glyph);
    // Such a glyph would not advance x, and the next one would land on the same cell.
    if (width == 0) {
      continue;
    }
    if (x + width > area.right()) {
      break;
    }
    Style style;
    if (i == cursor) {
      style.add(tui::kReversed);
    }
    frame.set(x, area.y, glyph, style);
    x += width;
  }
  // Past the last character there is no glyph to reverse, so a blank cell shows the cursor.
  if (cursor == text.size() && x < area.right()) {
    frame.set(x, area.y, U' ', Style{}.add(tui::kReversed));
  }
}

}  // namespace

LogWindow log_window(std::size_t line_count, std::size_t height, std::size_t scroll) {
  // The comparison keeps the unsigned subtraction from wrapping. For 100 lines in 20 rows the
  // limit is 80: scroll 5 puts index 75 on top, and scroll 1000 is cut to 80 and shows index 0.
  const std::size_t largest = line_count > height ? line_count - height : 0;
  const std::size_t effective = std::min(scroll, largest);
  return {line_count > height ? largest - effective : 0, effective};
}

std::string scroll_label(std::size_t lines_above) {
  return fmt::format(" \u2191 {} lines above \u2014 PgDn to scroll down ", lines_above);
}

void render(tui::CellBuffer& frame, const TuiState& state) {
  const Rect area = frame.area();
  // An empty frame gives 0 log rows, not -1; a single row goes to the input line.
  const int log_rows = std::max(area.height - 1, 0);
  render_log(frame, area.top_rows(log_rows), state);

  const Rect input_row = area.below_top_rows(log_rows).top_rows(1);
  const Style prompt_style = Style{}.with_fg(palette().prompt).add(tui::kBold);
  frame.put_text(input_row.x, input_row.y, kPrompt, prompt_style,
                 input_row.left_columns(kPromptColumns).right());
  render_input(frame, input_row.right_of_left_columns(kPromptColumns), state.input());
}

}  // namespace quorvel
