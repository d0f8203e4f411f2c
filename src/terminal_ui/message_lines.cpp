/*
 * Turns log messages into styled lines. A Plain message that contains an ESC goes through a small
 * SGR reader: the text is cut at each sequence, the sequence's numbers become a list, and the list
 * changes a running style that is given to the text after it. The other kinds bypass that reader,
 * so escape sequences in them stay in the text as they are.
 */
#include "terminal_ui/message_lines.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "terminal_ui/console_palette.hpp"

namespace quorvel {
namespace {

using tui::Color;
using tui::NamedColor;
using tui::Span;
using tui::Style;

constexpr char kEscape = '\x1b';

// A parameter that is a plain unsigned decimal number; anything else is dropped.
std::optional<std::uint32_t> parse_parameter(std::string_view piece) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // sum, so one range test after the loop is enough.
  if (piece.empty() || piece.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An empty text means a single 0, which is a reset, but an empty piece within a list is dropped:
// "1;;31" gives 1 and 31. If all pieces are dropped the result is empty and the style stays as it
// was.
std::vector<std::uint32_t> parse_parameters(std::string_view text) {
  if (text.empty()) {
    return {0};
  }
  std::vector<std::uint32_t> parameters;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto number = parse_parameter(piece)) {
      parameters.push_back(*number);
    }
    if (end == std::string_view::npos) {
      return parameters;
    }
    start = end + 1;
  }
}

// Wraps large values instead of rejecting them: 300 becomes 44.
std::uint8_t low_byte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFFU); }

// Reads "5;n" or "2;r;g;b" after a 38 or 48 at index i; returns the colour and how many
// parameters it used after the 38/48, or nothing when they are incomplete.
std::optional<std::pair<Color, std::size_t>> extended_color(const std::vector<std::uint32_t>& p,
                                                            std::size_t i) {
  // For "38;5;208" with i at 0, the list has three entries, so i + 2 is in range; the result is
  // indexed colour 208 and 2 used parameters.
  if (i + 2 < p.size() && p[i + 1] == 5) {
    return std::pair{Color::indexed(low_byte(p[i + 2])), std::size_t{2}};
  }
  if (i + 4 < p.size() && p[i + 1] == 2) {
    return std::pair{Color::rgb(low_byte(p[i + 2]), low_byte(p[i + 3]), low_byte(p[i + 4])),
                     std::size_t{4}};
  }
  return std::nullopt;
}

// Works from left to right on the style already in force, so a later colour replaces an earlier
// one and an unlisted code changes nothing.
void apply_parameters(Style& style, const std::vector<std::uint32_t>& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const std::uint32_t code = p[i];
    if (code == 0) {
      style = Style{};
    } else if (code == 1) {
      style.add(tui::kBold);
    } else if (code == 2) {
      style.add(tui::kDim);
    } else if (code == 4) {
      style.add(tui::kUnderlined);
    } else if (code >= 30 && code <= 36) {
      // The cast relies on NamedColor being numbered in SGR order, with the bright colours 8
      // higher: 31 gives 1 and 91 gives 9.
      style.fg = Color::named(static_cast<NamedColor>(code - 30));
    } else if (code == 37 || code == 97) {
      style.fg = Color::named(NamedColor::kWhite);
    } else if (code >= 90 && code <= 96) {
      style.fg = Color::named(static_cast<NamedColor>(code - 90 + 8));
    } else if (code == 38 || code == 48) {
      if (auto extended = extended_color(p, i)) {
        (code == 38 ? style.fg : style.bg) = extended->first;
        // Steps over the colour's own parameters so that they are not read as codes; the loop's
        // increment then passes the 38 or 48.
        i += extended->second;
      }
      // An incomplete 38/48 is ignored; the parameters after it are read on their own.
    }
  }
}

}  // namespace

std::vector<Span> ansi_to_spans(std::string_view text) {
  std::vector<Span> spans;
  Style style;
  std::size_t segment_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape || i + 1 >= text.size() || text[i + 1] != '[') {
      ++i;
      continue;
    }
    // The text before the sequence is stored first, while the style is still the one that applied
    // to it. Adjacent sequences leave no text between them and add no span.
    if (i > segment_start) {
      spans.push_back(Span{std::string(text.substr(segment_start, i - segment_start)), style});
    }
    const std::size_t parameters_start = i + 2;
    std::size_t end = text.find('m', parameters_start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    apply_parameters(style,
                     parse_parameters(text.substr(parameters_start, end - parameters_start)));
    // Without an "m" this lands on the end of the text, which ends the loop and leaves no
    // remainder to store.
    i = end < text.size() ? end + 1 : end;
    segment_start = i;
  }
  if (segment_start < text.size()) {
    spans.push_back(Span{std::string(text.substr(segment_start)), style});
  }
  if (spans.empty()) {
    spans.push_back(Span{});
  }
  return spans;
}

tui::Line msg_to_line(const LogMessage& message) {
  const ConsolePalette& colours = palette();
  const auto whole_line_in = [&](Color colour) {
    return tui::Line{Span{message.text, Style{}.with_fg(colour)}};
  };
  switch (message.kind) {
    case LogKind::Plain:
      if (message.text.find(kEscape) == std::string::npos) {
        return tui::Line{Span{message.text, Style{}}};
      }
      return ansi_to_spans(message.text);
    case LogKind::Success:
      return whole_line_in(colours.success);
    case LogKind::Error:
      return whole_line_in(colours.error);
    case LogKind::Warning:
      return whole_line_in(colours.warning);
    case LogKind::Info:
      return whole_line_in(colours.info);
    case LogKind::Command:
    // A kind outside the enum is shown like a command, so its text still appears.
    default:
      return tui::Line{Span{std::string(kPrompt), Style{}.with_fg(colours.prompt).add(tui::kBold)},
                       Span{message.text, Style{}}};
  }
}

}  // namespace quorvel
