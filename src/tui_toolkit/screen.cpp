#include "tui_toolkit/screen.hpp"

#include <utility>

namespace quorvel::tui {

CellBuffer& Screen::begin_frame(int width, int height) {
  if (width != current_.width() || height != current_.height()) {
    current_.resize(width, height);
    previous_.resize(width, height);
    full_redraw_ = true;
  } else {
    current_.clear();
  }
  return current_;
}

std::string Screen::end_frame() {
  std::string out;
  if (full_redraw_) {
    // Hide the cursor, reset the pen and wipe the screen; then only non-blank cells differ.
    out += "\x1b[?25l\x1b[0m\x1b[2J";
    previous_.clear();
    full_redraw_ = false;
  }
  append_diff(out, previous_, current_);
  std::swap(previous_, current_);
  return out;
}

}  // namespace quorvel::tui
