/*
 * Draws text into a grid of cells and turns the difference between two grids into terminal bytes.
 * Text passes through put_text, which measures and clips it, into set, which keeps the two halves
 * of a wide character consistent. append_diff relies on that pairing: it sends only the left half
 * and lets the terminal fill the right one.
 */
#include "tui_toolkit/cell_buffer.hpp"

#include <optional>

#include "base/text.hpp"
#include "tui_toolkit/glyph.hpp"

namespace quorvel::tui {
namespace {

constexpr char32_t kContinuation = 0;

// CUP counts from 1 and takes the row first, so x = 2, y = 0 becomes "ESC [1;3H".
void append_cursor_move(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out.push_back(';');
  out += std::to_string(x + 1);
  out.push_back('H');
}

}  // namespace

void CellBuffer::resize(int width, int height) {
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
  cells_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), Cell{});
}

void CellBuffer::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void CellBuffer::set(int x, int y, char32_t code_point, const Style& style) {
  if (!contains(x, y)) {
    return;
  }
  char32_t glyph = visible_glyph(code_point);
  int columns = glyph_width(glyph);
  if (columns == 0) {
    return;
  }
  // put_text stops before a character that would get here, so its callers see no such blank.
  if (columns == 2 && x + 1 >= width_) {
    glyph = U' ';  // half a wide character cannot be shown
    columns = 1;
  }
  // Never leave half of a wide character behind.
  if (cells_[index(x, y)].glyph == kContinuation && x > 0) {
    cells_[index(x - 1, y)].glyph = U' ';
  }
  const int end = x + columns;
  // The cell after the new glyph may be the right half of a character whose left half is being
  // overwritten: with one in columns 3 and 4, writing 'x' at 3 blanks 4.
  if (end < width_ && cells_[index(end, y)].glyph == kContinuation) {
    cells_[index(end, y)].glyph = U' ';
  }
  cells_[index(x, y)] = Cell{glyph, style};
  if (columns == 2) {
    cells_[index(x + 1, y)] = Cell{kContinuation, style};
  }
}

int CellBuffer::put_text(int x, int y, std::string_view text, const Style& style, int right) {
  if (y < 0 || y >= height_) {
    return x;
  }
  const int limit = right < width_ ? right : width_;
  std::size_t pos = 0;
  // A negative x cuts the text on the left: set ignores cells outside the grid while x still
  // advances.
  while (pos < text.size() && x < limit) {
    const char32_t glyph = visible_glyph(next_code_point(text, pos));
    const int columns = glyph_width(glyph);
    if (columns == 0) {
      continue;
    }
    if (x + columns > limit) {
      break;
    }
    set(x, y, glyph, style);
    x += columns;
  }
  return x;
}

int CellBuffer::put_line(int x, int y, const Line& line, int right) {
  for (const Span& span : line) {
    if (x >= right) {
      break;
    }
    x = put_text(x, y, span.text, span.style, right);
  }
  return x;
}

void CellBuffer::set_style(const Rect& area, const Style& style) {
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), height_); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.right(), width_); ++x) {
      cells_[index(x, y)].style = style;
    }
  }
}

std::string CellBuffer::row_text(int y) const {
  std::string text;
  if (y < 0 || y >= height_) {
    return text;
  }
  for (int x = 0; x < width_; ++x) {
    const char32_t glyph = at(x, y).glyph;
    if (glyph != kContinuation) {
      append_utf8(text, glyph);
    }
  }
  // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

void append_diff(std::string& out, const CellBuffer& previous, const CellBuffer& next) {
  int cursor_x = -1;
  int cursor_y = -1;
  std::optional<Style> pen;
  for (int y = 0; y < next.height(); ++y) {
    int written_up_to = 0;  // cells left of this are already on the screen
    for (int x = 0; x < next.width(); ++x) {
      if (x < written_up_to || next.at(x, y) == previous.at(x, y)) {
        continue;
      }
      int from = x;
      if (next.at(x, y).glyph == kContinuation) {
        if (x == 0) {
          continue;
        }
        from = x - 1;  // redraw the wide character this cell belongs to
      }
      const Cell& cell = next.at(from, y);
      if (cursor_x != from || cursor_y != y) {
        append_cursor_move(out, from, y);
      }
      // The pen starts empty, so the first cell written sends its style even when plain, whatever
      // style the terminal had before.
      if (!pen || *pen != cell.style) {
        append_sgr(out, cell.style);
        pen = cell.style;
      }
      append_utf8(out, cell.glyph);
      const int columns = glyph_width(cell.glyph);
      cursor_x = from + columns;
      cursor_y = y;
      // Going from "ab" to "a" and a wide character, the write at column 1 sets this to 3, so the
      // changed continuation in column 2 is not drawn again.
      written_up_to = cursor_x;
    }
  }
  if (pen && *pen != Style{}) {
    out += "\x1b[0m";
  }
}

}  // namespace quorvel::tui
