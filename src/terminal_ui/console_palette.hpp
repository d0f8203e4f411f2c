#pragma once
// The console's five colours, fixed for the life of the process.

#include "tui_toolkit/style.hpp"

namespace quorvel {

struct ConsolePalette {
  tui::Color success;  // whole Success lines
  tui::Color error;    // whole Error lines
  tui::Color warning;  // whole Warning lines
  tui::Color info;     // whole Info lines
  tui::Color prompt;   // "Quorvel > " before the input line and before echoed commands
};

// The shared palette.
const ConsolePalette& palette();

}  // namespace quorvel
