/*
 * Checks the colour decision over a table of hand-built environments, the exact bytes of each
 * named style, and that styled() follows the decision cached for the test process. The first two
 * groups read nothing from the real environment; the last one does, so it accepts either outcome.
 */
#include "base/styled_text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ColourDecision, FollowsTerminalAndEnvironment) {
  using V = std::optional<std::string>;
  // Stands for a variable that is absent, which differs from one set to "": an empty NO_COLOR
  // still turns colour off, and an empty CLICOLOR_FORCE still turns it on.
  const V unset;
  struct Case {
    const char* name;
    bool terminal;
    V no_color, term, clicolor, clicolor_force;
    bool expected;
  } cases[] = {
      {"terminal with TERM", true, unset, "xterm", unset, unset, true},
      {"not a terminal", false, unset, "xterm", unset, unset, false},
      {"NO_COLOR set", true, "1", "xterm", unset, unset, false},
      {"NO_COLOR set but empty", true, "", "xterm", unset, unset, false},
      {"TERM unset", true, unset, unset, unset, unset, false},
      {"TERM dumb", true, unset, "dumb", unset, unset, false},
      {"CLICOLOR 0", true, unset, "xterm", "0", unset, false},
      {"CLICOLOR 1", true, unset, "xterm", "1", unset, true},
      {"CLICOLOR_FORCE wins over everything", false, "1", "dumb", "0", "1", true},
      {"CLICOLOR_FORCE empty still forces", false, unset, unset, unset, "", true},
      {"CLICOLOR_FORCE 0 forces nothing", true, unset, "xterm", unset, "0", true},
      {"CLICOLOR_FORCE 0 off a terminal", false, unset, "xterm", unset, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Positional initialisation: the values must stay in the member order of ColourEnvironment,
    // since four of them share one type and a swap would compile.
    ColourEnvironment env{c.terminal, c.no_color, c.term, c.clicolor, c.clicolor_force};
    EXPECT_EQ(decide_colour(env), c.expected);
  }
}

TEST(StyledText, ExactSequences) {
  EXPECT_EQ(always_styled("Port", kRed), "\x1b[31mPort\x1b[0m");
  EXPECT_EQ(always_styled("ok", kGreen), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(always_styled("x", kYellow), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kCyan), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kWhite), "\x1b[37mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kGrey), "\x1b[38;5;8mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kTeal), "\x1b[38;5;38mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kOrange), "\x1b[38;5;208mx\x1b[0m");
  EXPECT_EQ(always_styled("x", kBold), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(always_styled("two\nlines", kRed), "\x1b[31mtwo\nlines\x1b[0m") << "wrapped once";
}

TEST(StyledText, StyledIsBareWhenThisProcessHasNoColour) {
  // The test runner's standard output is a pipe or file unless CLICOLOR_FORCE is set.
  const bool enabled = colour_enabled();
  EXPECT_EQ(styled("word", kGreen), enabled ? "\x1b[32mword\x1b[0m" : "word");
  // Reads the environment afresh and expects the cached answer, which holds as long as nothing
  // changes the variables in between.
  EXPECT_EQ(enabled, decide_colour(ColourEnvironment::of_this_process()));
}

}  // namespace
}  // namespace quorvel
