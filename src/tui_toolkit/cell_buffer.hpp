#pragma once
// A grid of cells, each one code point in one style, and the bytes that turn one grid on
// the screen into another. Writers go through put_text / set, which never store a
// control character (see glyph.hpp), so the bytes sent to the terminal carry no
// control codes except the cursor moves and SGR sequences made here.
//
// A wide character takes its cell and the one to its right, which is then marked as a
// continuation (code point 0) and never drawn on its own.
//
// Not thread-safe; one buffer belongs to one drawing loop.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui_toolkit/rect.hpp"
#include "tui_toolkit/span.hpp"
#include "tui_toolkit/style.hpp"

namespace quorvel::tui {

struct Cell {
  char32_t glyph = U' ';  // 0: the right half of a wide character
  Style style;

  bool operator==(const Cell&) const = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height) { resize(width, height); }

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }

  // Changes the size; every cell becomes blank.
  void resize(int width, int height);
  // Every cell blank (a space in the plain style).
  void clear();

  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Sets one cell; a control character is replaced by its visible stand-in. Outside the
  // grid nothing happens.
  void set(int x, int y, char32_t code_point, const Style& style);

  // Writes UTF-8 text from column x of row y, cut at column `right` (exclusive) and at the
  // grid's edge. Ill-formed bytes show as U+FFFD, zero-width characters are dropped. A wide
  // character that would straddle the limit is not drawn. Returns the column after the
  // last cell written.
  int put_text(int x, int y, std::string_view text, const Style& style, int right);
  // The same for a line of spans, one after another.
  int put_line(int x, int y, const Line& line, int right);

  // Applies `style` over the cells of `area` (the characters stay).
  void set_style(const Rect& area, const Style& style);

  // The text of row y with its trailing blanks removed (for tests and debugging).
  std::string row_text(int y) const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Appends to `out` the bytes that change a screen showing `previous` into one showing
// `next`: only changed cells are written, each run preceded by a cursor move (CUP) when
// the cursor is not already there, and an SGR sequence whenever the style changes. Ends
// with an SGR reset when any style was set. Both buffers must have the same size.
void append_diff(std::string& out, const CellBuffer& previous, const CellBuffer& next);

}  // namespace quorvel::tui
