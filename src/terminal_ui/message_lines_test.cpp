#include "terminal_ui/message_lines.hpp"

#include <gtest/gtest.h>

#include "terminal_ui/console_palette.hpp"

namespace quorvel {
namespace {

using tui::Color;
using tui::NamedColor;
using tui::Span;
using tui::Style;

Style fg(NamedColor c) { return Style{}.with_fg(Color::named(c)); }

TEST(AnsiToSpans, Table) {
  struct Case {
    std::string_view text;
    std::vector<Span> spans;
  } cases[] = {
      {"A\x1b[31mB\x1b[0mC", {{"A", {}}, {"B", fg(NamedColor::kRed)}, {"C", {}}}},
      {"\x1b[1;38;5;208mhot", {{"hot", Style{}.with_fg(Color::indexed(208)).add(tui::kBold)}}},
      // An incomplete 38;5 changes nothing; its 5 is read on its own (and ignored).
      {"\x1b[38;5mx", {{"x", {}}}},
      // An incomplete RGB: 38 is dropped and 2 (dim) and 1 (bold) are read on their own.
      {"\x1b[38;2;1mx", {{"x", Style{}.add(tui::kDim).add(tui::kBold)}}},
      {"\x1b[38;2;10;20;30mrgb\x1b[48;2;1;2;3mbg",
       {{"rgb", Style{}.with_fg(Color::rgb(10, 20, 30))},
        {"bg", Style{}.with_fg(Color::rgb(10, 20, 30)).with_bg(Color::rgb(1, 2, 3))}}},
      {"\x1b[48;5;300mlow", {{"low", Style{}.with_bg(Color::indexed(44))}}},  // 300 & 0xFF
      {"\x1b[90ma\x1b[96mb\x1b[97mc\x1b[37md",
       {{"a", fg(NamedColor::kDarkGray)},
        {"b", fg(NamedColor::kLightCyan)},
        {"c", fg(NamedColor::kWhite)},
        {"d", fg(NamedColor::kWhite)}}},
      {"\x1b[30;32;36mx", {{"x", fg(NamedColor::kCyan)}}},
      {"\x1b[2;4mx", {{"x", Style{}.add(tui::kDim).add(tui::kUnderlined)}}},
      // Ignored codes leave the style as it was.
      {"\x1b[31m\x1b[3;22;39;40;47;49;100;107mx", {{"x", fg(NamedColor::kRed)}}},
      // An empty parameter list resets; pieces that are not numbers are dropped.
      {"\x1b[31mr\x1b[mx\x1b[1;x;31my",
       {{"r", fg(NamedColor::kRed)}, {"x", {}}, {"y", fg(NamedColor::kRed).add(tui::kBold)}}},
      // No "m": the sequence runs to the end of the text.
      {"ok\x1b[31", {{"ok", {}}}},
      // ESC without "[" is ordinary text.
      {"a\x1b(b", {{"a\x1b(b", {}}}},
      {"", {{"", {}}}},
      {"\x1b[32m\x1b[0m", {{"", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ansi_to_spans(c.text), c.spans);
  }
}

TEST(MsgToLine, EveryKind) {
  const ConsolePalette& p = palette();
  const Style prompt = Style{}.with_fg(p.prompt).add(tui::kBold);
  const std::string raw = "bad \x1b[31mred\x1b[0m";
  struct Case {
    LogMessage message;
    tui::Line line;
  } cases[] = {
      {{"plain", LogKind::Plain}, {{"plain", {}}}},
      {{"A\x1b[32mB", LogKind::Plain}, {{"A", {}}, {"B", fg(NamedColor::kGreen)}}},
      {{raw, LogKind::Success}, {{raw, Style{}.with_fg(p.success)}}},
      // Sequences in an Error line are not interpreted: the whole text in light red.
      {{raw, LogKind::Error}, {{raw, fg(NamedColor::kLightRed)}}},
      {{raw, LogKind::Warning}, {{raw, fg(NamedColor::kYellow)}}},
      {{raw, LogKind::Info}, {{raw, fg(NamedColor::kCyan)}}},
      {{"  show ports", LogKind::Command}, {{"Quorvel > ", prompt}, {"  show ports", {}}}},
      {{"x", static_cast<LogKind>(77)}, {{"Quorvel > ", prompt}, {"x", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.message.kind));
    EXPECT_EQ(msg_to_line(c.message), c.line);
  }
  EXPECT_EQ(p.success, Color::named(NamedColor::kGreen));
  EXPECT_EQ(p.prompt, Color::named(NamedColor::kCyan));
}

}  // namespace
}  // namespace quorvel
