/*
 * Checks the drawn console as row texts and cell styles, with no terminal involved. The fixture
 * sends numbered lines through a log channel, feeds events through the key map and renders into
 * its own buffer. Drawing is a separate step, so a test must call Draw after changing the state
 * and before reading rows or cells. The window arithmetic is also tested on its own.
 */
#include "terminal_ui/render.hpp"

#include <gtest/gtest.h>

#include "terminal_ui/console_palette.hpp"
#include "terminal_ui/key_map.hpp"

namespace quorvel {
namespace {

using tui::Key;
using tui::key;

// A console drawn into a cell buffer: `rows` rows of log view plus the input row.
class RenderTest : public testing::Test {
 protected:
  RenderTest() : channel_(make_bounded_channel<LogMessage>(kLogChannelCapacity)) {
    state_.emplace(std::move(channel_.receiver));
  }

  void Log(int count) {
    for (int i = 0; i < count; ++i) {
      channel_.sender.send(LogMessage::plain("line " + std::to_string(++logged_)));
    }
    state_->drain_log();
  }
  void Press(tui::InputEvent event, int times = 1) {
    for (int i = 0; i < times; ++i) {
      apply_key_map(*state_, event);
    }
  }
  const tui::CellBuffer& Draw(int width, int log_rows) {
    // The extra row is the input line, which makes Row(log_rows) the prompt row.
    frame_.resize(width, log_rows + 1);
    render(frame_, *state_);
    return frame_;
  }
  std::string Row(int y) const { return frame_.row_text(y); }

  Channel<LogMessage> channel_;
  std::optional<TuiState> state_;
  tui::CellBuffer frame_;
  int logged_ = 0;
};

TEST_F(RenderTest, ScrolledViewShowsItsWindowAndTheLabel) {
  Log(100);
  Press(key(Key::kPageUp));
  Press(tui::MouseEvent{tui::MouseAction::kWheelDown}, 5);
  // Ten lines up by the page key, less five down by the wheel.
  ASSERT_EQ(state_->scroll(), 5U);
  Draw(80, 20);
  // Lines 76 to 95; the label covers the right end of the top row.
  EXPECT_EQ(Row(0),
            "line 76                        \u2191 75 lines above \u2014 PgDn to scroll down");
  EXPECT_EQ(Row(1), "line 77");
  EXPECT_EQ(Row(19), "line 95");
  // The label box starts at column 80 - 50 = 30.
  EXPECT_EQ(frame_.at(30, 0).style.bg, tui::Color::named(tui::NamedColor::kDarkGray));
  EXPECT_EQ(frame_.at(30, 0).style.fg, tui::Color::named(tui::NamedColor::kBlack));
  EXPECT_EQ(frame_.at(29, 0).style, tui::Style{}) << "the box is 50 columns wide";
}

TEST_F(RenderTest, LabelIsCutToANarrowView) {
  Log(30);
  Press(key(Key::kPageUp));
  Draw(20, 10);
  EXPECT_EQ(Row(0), " \u2191 10 lines above \u2014");
  EXPECT_EQ(Row(1), "line 12");
}

TEST_F(RenderTest, ShortLogIsDrawnFromTheTopWithoutLabelWhateverTheScroll) {
  Log(3);
  Press(key(Key::kPageUp), 10);
  // Key presses do not clamp the stored scroll: ten pages of ten lines give 100 even for a log of
  // three lines.
  EXPECT_EQ(state_->scroll(), 100U);
  Draw(40, 20);
  EXPECT_EQ(Row(0), "line 1");
  EXPECT_EQ(Row(2), "line 3");
  EXPECT_EQ(Row(3), "");
  // Once the log outgrows the view it shows scrolled all the way up; the label counts
  // the lines above the view, none yet.
  Log(27);
  Draw(40, 20);
  EXPECT_EQ(Row(0), " \u2191 0 lines above \u2014 PgDn to scroll down");
  EXPECT_EQ(Row(1), "line 2");
  EXPECT_EQ(Row(19), "line 20");
}

TEST_F(RenderTest, ScrolledWindowKeepsItsDistanceFromTheNewestLine) {
  Log(50);
  Press(key(Key::kPageUp));
  Draw(60, 10);
  EXPECT_EQ(Row(9), "line 40");
  Log(1);
  // The scroll counts back from the newest line, so one new line moves the top index from 30 to
  // 31.
  Draw(60, 10);
  EXPECT_EQ(Row(9), "line 41");
  EXPECT_EQ(Row(1), "line 33");
}

TEST_F(RenderTest, FollowingViewShowsTheNewestLines) {
  Log(25);
  Draw(40, 20);
  // The first index is 25 - 20 = 5, which is the sixth line.
  EXPECT_EQ(Row(0), "line 6");
  EXPECT_EQ(Row(19), "line 25");
}

TEST_F(RenderTest, InputRowHasThePromptAndTheLineWithItsCursor) {
  for (char c : std::string("show ports")) {
    Press(tui::char_key(static_cast<unsigned char>(c)));
  }
  // The cursor moves from index 10 to index 9, drawn at column 10 + 9 = 19.
  Press(key(Key::kLeft));
  Draw(40, 3);
  EXPECT_EQ(Row(3), "Quorvel > show ports");
  const tui::Style prompt = tui::Style{}.with_fg(palette().prompt).add(tui::kBold);
  EXPECT_EQ(frame_.at(0, 3).style, prompt);
  EXPECT_EQ(frame_.at(9, 3).style, prompt);
  EXPECT_TRUE(frame_.at(19, 3).style.has(tui::kReversed)) << "the cursor on the last 's'";
  EXPECT_FALSE(frame_.at(18, 3).style.has(tui::kReversed));

  // A line longer than the row scrolls so that the cursor stays in view.
  Press(key(Key::kEnd));
  for (int i = 0; i < 40; ++i) {
    Press(tui::char_key(U'x'));
  }
  Draw(20, 3);
  // Ten columns remain after the prompt: nine show the end of the text and the last holds the
  // cursor.
  EXPECT_EQ(Row(3), "Quorvel > xxxxxxxxx");
  EXPECT_TRUE(frame_.at(19, 3).style.has(tui::kReversed));
}

TEST_F(RenderTest, LongLinesAreCutAndLineBreaksShowAsSymbols) {
  channel_.sender.send(LogMessage::plain(std::string(100, 'a')));
  channel_.sender.send(LogMessage::warning("two\nlines"));
  state_->drain_log();
  Draw(30, 5);
  EXPECT_EQ(Row(0), std::string(30, 'a'));
  // The line break takes one cell as a symbol, so the message stays on one row.
  EXPECT_EQ(Row(1), "two\u240alines");
}

TEST(LogWindow, ClampsOnlyWhileDrawing) {
  EXPECT_EQ(log_window(100, 20, 5).first_line, 75U);
  EXPECT_EQ(log_window(100, 20, 1000).first_line, 0U);
  // The limit is 100 - 20 = 80, while ten lines in 20 rows leave nothing to scroll.
  EXPECT_EQ(log_window(100, 20, 1000).effective_scroll, 80U);
  EXPECT_EQ(log_window(10, 20, 7).effective_scroll, 0U);
}

}  // namespace
}  // namespace quorvel
