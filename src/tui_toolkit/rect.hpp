#pragma once
// A rectangle of cells and the two splits a screen layout needs.

#include <algorithm>

namespace quorvel::tui {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool empty() const { return width <= 0 || height <= 0; }

  // The top part with `rows` rows (fewer when the rectangle is shorter), and the rest.
  Rect top_rows(int rows) const { return {x, y, width, std::clamp(rows, 0, height)}; }
  Rect below_top_rows(int rows) const {
    const int taken = std::clamp(rows, 0, height);
    return {x, y + taken, width, height - taken};
  }
  // The left part with `columns` columns (fewer when narrower), and the rest.
  Rect left_columns(int columns) const { return {x, y, std::clamp(columns, 0, width), height}; }
  Rect right_of_left_columns(int columns) const {
    const int taken = std::clamp(columns, 0, width);
    return {x + taken, y, width - taken, height};
  }

  bool operator==(const Rect&) const = default;
};

}  // namespace quorvel::tui
