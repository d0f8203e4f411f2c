/*
 * Checks the class chosen at both edges of each status range, and which spellings count as class
 * names.
 */
#include "midi_format/message_class.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::midi_format {
namespace {

// The rows sit on the range limits: 0xBF and 0xD0 are "short" on either side of "pc", and 0xF7 and
// 0xF8 part "sysex" from "realtime".
TEST(MessageClass, DecidedByTheFirstByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view message_class;
  } cases[] = {
      {{}, "short"},
      {{0x00}, "short"},
      {{0x7F}, "short"},
      {{0x90, 0x3C, 0x64}, "short"},
      {{0xBF, 0x07, 0x7F}, "short"},
      {{0xD0, 0x10}, "short"},
      {{0xEF, 0x00, 0x40}, "short"},
      {{0xC0, 0x01}, "pc"},
      {{0xCF, 0x01}, "pc"},
      {{0xF0, 0x01, 0xF7}, "sysex"},
      {{0xF2, 0x00, 0x00}, "sysex"},
      {{0xF6}, "sysex"},
      {{0xF7}, "sysex"},
      {{0xF8}, "realtime"},
      {{0xFE}, "realtime"},
      {{0xFF}, "realtime"},
  };
  for (const auto& c : cases) {
    // The -1 tells the empty row from the {0x00} row in a failure trace.
    SCOPED_TRACE(c.bytes.empty() ? -1 : c.bytes[0]);
    EXPECT_EQ(message_class(c.bytes), c.message_class);
  }
}

TEST(MessageClass, OnlyTheFourLowerCaseNamesAreClasses) {
  for (std::string_view name : {"pc", "realtime", "short", "sysex"}) {
    EXPECT_TRUE(is_message_class(name)) << name;
  }
  // Case, a trailing space and the empty string must each prevent a match.
  for (std::string_view name : {"PC", "off", "", "sysex ", "note"}) {
    EXPECT_FALSE(is_message_class(name)) << name;
  }
}

}  // namespace
}  // namespace quorvel::midi_format
