/*
 * Turns a Style into one SGR escape sequence appended to the caller's string. append_sgr() writes
 * a reset, then the modifiers, then the two colours through append_color(). Each part brings its
 * own leading semicolon, so an absent one leaves no gap.
 */
#include "tui_toolkit/style.hpp"

#include <string>

namespace quorvel::tui {
namespace {

// SGR foreground code of each named colour; the background code is ten more.
constexpr std::uint8_t kNamedForeground[] = {30, 31, 32, 33, 34, 35, 36, 37,
                                             90, 91, 92, 93, 94, 95, 96, 97};

void append_number(std::string& out, unsigned value) { out += std::to_string(value); }

void append_color(std::string& out, const Color& color, bool background) {
  switch (color.kind) {
    case Color::Kind::kNone:
      return;
    case Color::Kind::kNamed:
      out.push_back(';');
      // The mask keeps the index within the sixteen entries. Light red is 9, so it gives 91 as
      // foreground and 101 as background.
      append_number(out, kNamedForeground[color.a & 0x0FU] + (background ? 10U : 0U));
      return;
    case Color::Kind::kIndexed:
      out += background ? ";48;5;" : ";38;5;";
      append_number(out, color.a);
      return;
    case Color::Kind::kRgb:
      out += background ? ";48;2;" : ";38;2;";
      append_number(out, color.a);
      out.push_back(';');
      append_number(out, color.g);
      out.push_back(';');
      append_number(out, color.b);
      return;
  }
}

}  // namespace

void append_sgr(std::string& out, const Style& style) {
  // The leading 0 clears what an earlier style set, so the result does not depend on it.
  out += "\x1b[0";
  if (style.has(kBold)) {
    out += ";1";
  }
  if (style.has(kDim)) {
    out += ";2";
  }
  if (style.has(kUnderlined)) {
    out += ";4";
  }
  if (style.has(kReversed)) {
    out += ";7";
  }
  append_color(out, style.fg, false);
  append_color(out, style.bg, true);
  out.push_back('m');
}

}  // namespace quorvel::tui
