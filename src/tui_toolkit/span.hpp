#pragma once
// Styled text: a span is a piece of UTF-8 text in one style; a line is a run of spans.

#include <string>
#include <vector>

#include "tui_toolkit/style.hpp"

namespace quorvel::tui {

struct Span {
  std::string text;
  Style style;

  bool operator==(const Span&) const = default;
};

using Line = std::vector<Span>;

}  // namespace quorvel::tui
