#include "tui_toolkit/cell_buffer.hpp"

#include <gtest/gtest.h>

#include "tui_toolkit/screen.hpp"

namespace quorvel::tui {
namespace {

const Style kRed = Style{}.with_fg(Color::named(NamedColor::kRed));

TEST(CellBuffer, ControlCharactersNeverReachACell) {
  CellBuffer buffer(40, 1);
  // ESC, BEL, a line break, DEL and the C1 control CSI (U+009B, which some terminals
  // take for ESC "[") as they could arrive in a peer's name.
  buffer.put_text(0, 0,
                  "a\x1b[2Jb\x07\n\x7f\xc2\x9b"
                  "c",
                  Style{}, 40);
  EXPECT_EQ(buffer.row_text(0), "a\u241b[2Jb\u2407\u240a\u2421\ufffdc");
  buffer.set(0, 0, U'\x1b', Style{});
  EXPECT_EQ(buffer.at(0, 0).glyph, U'\u241b');

  Screen screen;
  screen.begin_frame(40, 1).put_text(0, 0,
                                     "x\x1b]0;title\x07\x9b"
                                     "y",
                                     Style{}, 40);
  const std::string bytes = screen.end_frame();
  // The only ESC bytes are the screen's own: cursor hiding, reset, clear, moves and SGR.
  for (std::size_t at = bytes.find('\x1b'); at != std::string::npos;
       at = bytes.find('\x1b', at + 1)) {
    EXPECT_EQ(bytes[at + 1], '[') << "at " << at;
  }
  EXPECT_EQ(bytes.find('\x07'), std::string::npos);
  EXPECT_EQ(bytes.find("\xc2\x9b"), std::string::npos);
}

TEST(CellBuffer, TextIsCutAtTheLimitAndWideCharactersTakeTwoCells) {
  CellBuffer buffer(10, 2);
  EXPECT_EQ(buffer.put_text(0, 0, "abcdefghijkl", Style{}, 5), 5);
  EXPECT_EQ(buffer.row_text(0), "abcde");
  // "中" is two columns: it does not fit in the last single column before the limit.
  EXPECT_EQ(buffer.put_text(0, 1, "ab\u4e2d\u4e2d", Style{}, 5), 4);
  EXPECT_EQ(buffer.row_text(1), "ab\u4e2d");
  // Overwriting the right half of a wide character blanks its left half.
  buffer.set(3, 1, U'x', Style{});
  EXPECT_EQ(buffer.row_text(1), "ab x");
  // Ill-formed UTF-8 shows as one replacement character.
  buffer.put_text(0, 0, "\xff", Style{}, 10);
  EXPECT_EQ(buffer.row_text(0), "\ufffdbcde");
}

TEST(CellBufferDiff, WritesOnlyChangedCellsWithMovesAndStyles) {
  CellBuffer before(10, 3);
  CellBuffer after(10, 3);
  before.put_text(0, 0, "hello", Style{}, 10);
  after.put_text(0, 0, "hallo", Style{}, 10);
  after.put_text(2, 2, "ab", kRed, 10);
  after.put_text(4, 2, "c", Style{}, 10);

  std::string out;
  append_diff(out, before, after);
  EXPECT_EQ(out,
            "\x1b[1;2H\x1b[0ma"      // the one changed cell of the first row
            "\x1b[3;3H\x1b[0;31mab"  // no move between adjacent cells
            "\x1b[0mc");             // a style change without a move; plain at the end

  std::string nothing;
  append_diff(nothing, after, after);
  EXPECT_EQ(nothing, "") << "an unchanged frame writes nothing";
}

TEST(CellBufferDiff, AWideCharacterIsRedrawnWhole) {
  CellBuffer before(6, 1);
  CellBuffer after(6, 1);
  before.put_text(0, 0, "ab", Style{}, 6);
  after.put_text(0, 0, "a\u4e2d", Style{}, 6);
  std::string out;
  append_diff(out, before, after);
  EXPECT_EQ(out, "\x1b[1;2H\x1b[0m\u4e2d");
}

TEST(Screen, FirstFrameClearsAndHidesTheCursorThenOnlyChangesFollow) {
  Screen screen;
  screen.begin_frame(8, 2).put_text(0, 1, "ok", Style{}, 8);
  EXPECT_EQ(screen.end_frame(), "\x1b[?25l\x1b[0m\x1b[2J\x1b[2;1H\x1b[0mok");
  screen.begin_frame(8, 2).put_text(0, 1, "ok", Style{}, 8);
  EXPECT_EQ(screen.end_frame(), "");
  screen.begin_frame(8, 2).put_text(0, 1, "o", Style{}, 8);
  EXPECT_EQ(screen.end_frame(), "\x1b[2;2H\x1b[0m ") << "a cell that emptied is blanked";
  // A new size redraws everything.
  screen.begin_frame(9, 2).put_text(0, 1, "o", Style{}, 9);
  EXPECT_EQ(screen.end_frame(), "\x1b[?25l\x1b[0m\x1b[2J\x1b[2;1H\x1b[0mo");
}

TEST(Style, SgrSequences) {
  struct Case {
    Style style;
    std::string_view sgr;
  } cases[] = {
      {Style{}, "\x1b[0m"},
      {Style{}.with_fg(Color::named(NamedColor::kLightRed)).add(kBold), "\x1b[0;1;91m"},
      {Style{}
           .with_fg(Color::named(NamedColor::kBlack))
           .with_bg(Color::named(NamedColor::kDarkGray)),
       "\x1b[0;30;100m"},
      {Style{}.with_fg(Color::indexed(208)).add(kUnderlined).add(kDim), "\x1b[0;2;4;38;5;208m"},
      {Style{}.with_bg(Color::rgb(1, 2, 3)).add(kReversed), "\x1b[0;7;48;2;1;2;3m"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_sgr(out, c.style);
    EXPECT_EQ(out, c.sgr);
  }
}

}  // namespace
}  // namespace quorvel::tui
