/*
 * Drives a TuiState through the key map as a user would, and checks the log limit, the history
 * walk, submission, the quit keys and scrolling. Log lines are queued on the fixture's channel and
 * reach the state only when a test calls drain_log. Keys and mouse events go through Press, so
 * these tests cover apply_key_map together with the state.
 */
#include "terminal_ui/tui_state.hpp"

#include <gtest/gtest.h>

#include "terminal_ui/key_map.hpp"

namespace quorvel {
namespace {

using tui::char_key;
using tui::Key;
using tui::key;

// A console state on a channel of its own, with verbs for what a user does.
class ConsoleStateTest : public testing::Test {
 protected:
  ConsoleStateTest() : channel_(make_bounded_channel<LogMessage>(kLogChannelCapacity)) {}

  TuiState& State() {
    // Built on first use, because the receiver is moved out of channel_ and that can happen only
    // once. The sender stays behind, so Log works before and after this call.
    if (!state_) {
      state_.emplace(std::move(channel_.receiver));
    }
    return *state_;
  }
  void Log(int count) {
    for (int i = 0; i < count; ++i) {
      // The numbering runs on across calls, so a line's text is its place among all lines logged,
      // and the first retained text tells how many were dropped.
      channel_.sender.send(LogMessage::plain(std::to_string(next_line_++)));
    }
  }
  KeyOutcome Press(tui::InputEvent event) { return apply_key_map(State(), event); }
  void Type(std::string_view text) {
    for (char c : text) {
      Press(char_key(static_cast<unsigned char>(c)));
    }
  }
  KeyOutcome Submit(std::string_view text) {
    Type(text);
    return Press(key(Key::kEnter));
  }
  std::string Input() { return State().input().text(); }

  Channel<LogMessage> channel_;
  std::optional<TuiState> state_;
  int next_line_ = 1;
};

TEST_F(ConsoleStateTest, The2001stLineDropsTheOldest1000) {
  Log(2000);
  State().drain_log();
  ASSERT_EQ(State().lines().size(), 2000U);
  Log(1);
  State().drain_log();
  ASSERT_EQ(State().lines().size(), 1001U);
  EXPECT_EQ(State().lines().front().text, "1001");
  EXPECT_EQ(State().lines().back().text, "2001");
  // A burst larger than the limit in one drain trims as it goes.
  Log(4000);
  State().drain_log();
  EXPECT_EQ(State().lines().size(), 1001U);
  EXPECT_EQ(State().lines().front().text, "5001");
  EXPECT_EQ(State().lines().back().text, "6001");
}

TEST_F(ConsoleStateTest, UpOnEmptyHistoryDoesNothing) {
  Type("abc");
  Press(key(Key::kUp));
  EXPECT_EQ(Input(), "abc");
  EXPECT_EQ(State().history_pos(), std::nullopt);
}

TEST_F(ConsoleStateTest, UpUpDownDownRestoresTheLineBeingTyped) {
  Submit("first");
  Submit("second");
  Type("draft");
  Press(key(Key::kUp));
  EXPECT_EQ(Input(), "second");
  Press(key(Key::kUp));
  EXPECT_EQ(Input(), "first");
  // The wanted index is -1 here and is held at 0, so the walk does not end at the old side.
  Press(key(Key::kUp));
  EXPECT_EQ(Input(), "first") << "the oldest entry stays";
  Press(key(Key::kDown));
  EXPECT_EQ(Input(), "second");
  Press(key(Key::kDown));
  EXPECT_EQ(Input(), "draft");
  EXPECT_EQ(State().history_pos(), std::nullopt);
  EXPECT_EQ(State().input().cursor(), 5U) << "the cursor at the end of the line";
  Press(key(Key::kDown));
  EXPECT_EQ(Input(), "draft") << "Down with no walk only saves the line";
}

TEST_F(ConsoleStateTest, SubmittingTheSameLineTwiceStoresItOnce) {
  Submit("help");
  Submit("help");
  // The blank line must be emptied as well as refused: otherwise its two spaces would precede the
  // next entry. "help " is stored because the comparison with the last entry is exact.
  Submit("  ");
  Submit("help ");
  EXPECT_EQ(State().history(), (std::vector<std::string>{"help", "help "}));
}

TEST_F(ConsoleStateTest, ASubmittedRecalledEntryKeepsTheWalkPosition) {
  Submit("one");
  Submit("two");
  Submit("three");
  Press(key(Key::kUp));
  // The walk is now at index 1. Submitting appends "two" as index 3 but leaves the position, so
  // the next Up goes to index 0; a reset walk would show "two" again.
  Press(key(Key::kUp));
  const KeyOutcome outcome = Press(key(Key::kEnter));
  EXPECT_EQ(outcome, (KeyOutcome{KeyOutcome::Action::kSubmit, "two"}));
  EXPECT_EQ(State().history().back(), "two");
  Press(key(Key::kUp));
  EXPECT_EQ(Input(), "one") << "continues from the recalled entry, not from the newest";
}

TEST_F(ConsoleStateTest, EnterSubmitsAsTypedAndBlankLinesAreNotSubmitted) {
  EXPECT_EQ(Submit("  quit  "), (KeyOutcome{KeyOutcome::Action::kSubmit, "  quit  "}));
  EXPECT_EQ(Input(), "");
  EXPECT_EQ(Submit(" \t "), KeyOutcome{});
  EXPECT_EQ(State().history(), std::vector<std::string>{"  quit  "});
}

TEST_F(ConsoleStateTest, QuitKeysNeedControlAlone) {
  EXPECT_EQ(Press(char_key(U'c', tui::kControl)).action, KeyOutcome::Action::kQuit);
  EXPECT_EQ(Press(char_key(U'd', tui::kControl)).action, KeyOutcome::Action::kQuit);
  EXPECT_EQ(Press(char_key(U'c', tui::kControl | tui::kAlt)).action, KeyOutcome::Action::kNone);
  EXPECT_EQ(Press(char_key(U'c')).action, KeyOutcome::Action::kNone);
  // Exactly "c" also shows that Control+Alt+C typed nothing.
  EXPECT_EQ(Input(), "c");
}

TEST_F(ConsoleStateTest, PagesAndWheelMoveTheStoredScroll) {
  for (int i = 0; i < 10; ++i) {
    Press(key(Key::kPageUp));
  }
  // Ten lines a page, counted although the log is empty, since the stored offset is not clamped to
  // it. The next two events take off 10 and 1.
  EXPECT_EQ(State().scroll(), 100U);
  Press(key(Key::kPageDown));
  Press(tui::MouseEvent{tui::MouseAction::kWheelDown});
  EXPECT_EQ(State().scroll(), 89U);
  Press(tui::MouseEvent{tui::MouseAction::kWheelUp});
  Press(tui::MouseEvent{tui::MouseAction::kPress, tui::MouseButton::kLeft});
  Press(tui::FocusEvent{true});
  EXPECT_EQ(State().scroll(), 90U);
  for (int i = 0; i < 20; ++i) {
    Press(key(Key::kPageDown));
  }
  EXPECT_EQ(State().scroll(), 0U) << "not below 0";
  Press(key(Key::kPageUp));
  Submit("x");
  EXPECT_EQ(State().scroll(), 0U) << "a submitted line follows the newest line again";
}

}  // namespace
}  // namespace quorvel
