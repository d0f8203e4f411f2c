#pragma once
// Double-buffered drawing: each frame is drawn whole into a fresh buffer, and only the
// cells that differ from the frame before are sent to the terminal. The first frame,
// and the first after a size change, clear the screen and hide the cursor first.
//
// Pure: produces bytes, writes nothing itself. Not thread-safe.

#include <string>

#include "tui_toolkit/cell_buffer.hpp"

namespace quorvel::tui {

class Screen {
 public:
  // A blank buffer of the given size to draw the next frame into.
  CellBuffer& begin_frame(int width, int height);
  // The bytes that bring the terminal from the last frame to this one (empty when nothing
  // changed); this frame becomes the last one.
  std::string end_frame();

  // Forgets what the terminal shows: the next frame is drawn in full.
  void invalidate() { full_redraw_ = true; }

 private:
  CellBuffer current_;
  CellBuffer previous_;
  bool full_redraw_ = true;
};

}  // namespace quorvel::tui
