#pragma once
// How a cell looks: foreground, background and modifiers, and the SGR sequence that
// selects it. Colours are the sixteen named terminal colours, a 256-colour index or
// 24-bit RGB; "none" leaves the terminal's default.

#include <cstdint>
#include <string>

namespace quorvel::tui {

enum class NamedColor : std::uint8_t {
  kBlack,
  kRed,
  kGreen,
  kYellow,
  kBlue,
  kMagenta,
  kCyan,
  kGray,  // the dim "white" of SGR 37
  kDarkGray,
  kLightRed,
  kLightGreen,
  kLightYellow,
  kLightBlue,
  kLightMagenta,
  kLightCyan,
  kWhite,  // bright white, SGR 97
};

struct Color {
  enum class Kind : std::uint8_t { kNone, kNamed, kIndexed, kRgb };

  Kind kind = Kind::kNone;
  std::uint8_t a = 0;  // the named colour, the index, or red
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color none() { return {}; }
  static constexpr Color named(NamedColor c) {
    return {Kind::kNamed, static_cast<std::uint8_t>(c), 0, 0};
  }
  static constexpr Color indexed(std::uint8_t index) { return {Kind::kIndexed, index, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t green, std::uint8_t blue) {
    return {Kind::kRgb, r, green, blue};
  }

  bool operator==(const Color&) const = default;
};

// Modifier bits.
enum Modifier : std::uint8_t {
  kBold = 1U << 0U,
  kDim = 1U << 1U,
  kUnderlined = 1U << 2U,
  kReversed = 1U << 3U,
};

struct Style {
  Color fg;
  Color bg;
  std::uint8_t modifiers = 0;

  Style& with_fg(Color c) {
    fg = c;
    return *this;
  }
  Style& with_bg(Color c) {
    bg = c;
    return *this;
  }
  Style& add(Modifier m) {
    modifiers = static_cast<std::uint8_t>(modifiers | m);
    return *this;
  }
  bool has(Modifier m) const { return (modifiers & m) != 0; }

  bool operator==(const Style&) const = default;
};

// Appends the SGR sequence that sets exactly `style`, starting from a reset:
// "\x1b[0m" for the plain style, else "\x1b[0;1;31m" and the like.
void append_sgr(std::string& out, const Style& style);

}  // namespace quorvel::tui
