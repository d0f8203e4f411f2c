/*
 * Builds the five-colour table on the first call and returns a reference to that same object each
 * time, so a caller may keep the reference.
 */
#include "terminal_ui/console_palette.hpp"

namespace quorvel {

const ConsolePalette& palette() {
  using tui::Color;
  using tui::NamedColor;
  static const ConsolePalette shared{
      .success = Color::named(NamedColor::kGreen),
      .error = Color::named(NamedColor::kLightRed),
      .warning = Color::named(NamedColor::kYellow),
      .info = Color::named(NamedColor::kCyan),
      .prompt = Color::named(NamedColor::kCyan),
  };
  return shared;
}

}  // namespace quorvel
