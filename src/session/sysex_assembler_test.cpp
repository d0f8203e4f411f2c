// Putting System Exclusive messages back together from their segments: the segment forms
// of RFC 6295, the bound, and what is given up and reported.

#include "session/sysex_assembler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Drop = SysexAssembler::Drop;

// One step as a line: the reason of a message given up, then the message that came out,
// in hexadecimal ("interrupted; F0 02 F7"); empty when the step made neither.
std::string Describe(const SysexAssembler::Step& step) {
  std::string line;
  if (step.dropped) {
    // A reason added to Drop needs a case here. Without one, line stays empty and the step reads
    // as if nothing had been given up.
    switch (*step.dropped) {
      case Drop::kCancelled:
        line = "cancelled";
        break;
      case Drop::kTooLong:
        line = "too long";
        break;
      case Drop::kInterrupted:
        line = "interrupted";
        break;
      case Drop::kUnstarted:
        line = "unstarted";
        break;
    }
  }
  for (std::size_t i = 0; i < step.message.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", step.message[i]);
    // The separator depends on what is already in line: none at the very start, "; " between a
    // reason and the first octet, a space between octets. Wrapping hex in std::string makes the +
    // join text instead of adding to a pointer.
    line += (i == 0 ? (line.empty() ? "" : "; ") : " ") + std::string(hex);
  }
  return line;
}

// The rows of the table fill this by position, so limit stays last: rows that don't test the bound
// leave it out.
struct AssemblyCase {
  std::string name;
  std::vector<Bytes> segments;
  std::vector<std::string> steps;  // one per segment
  std::size_t limit = SysexAssembler::kDefaultLimit;
};

TEST(SysexAssembler, PutsSegmentsTogetherAndReportsWhatItGivesUp) {
  // A segment opens with F0 to start a message or F7 to continue one, and closes with F0 when more
  // follows, F7 at the end or F4 to cancel. The inner framing octets vanish on joining: F0 01 F0
  // and F7 02 F7 give F0 01 02 F7.
  const AssemblyCase kCases[] = {
      // The segment forms
      {"whole", {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}, {"F0 7E 7F 06 01 F7"}},
      {"empty", {{0xF0, 0xF7}}, {"F0 F7"}},
      {"first and last", {{0xF0, 0x01, 0xF0}, {0xF7, 0x02, 0xF7}}, {"", "F0 01 02 F7"}},
      {"first, middles and last",
       {{0xF0, 0x01, 0xF0}, {0xF7, 0x02, 0x03, 0xF0}, {0xF7, 0xF0}, {0xF7, 0x04, 0xF7}},
       {"", "", "", "F0 01 02 03 04 F7"}},
      {"an empty first and last segment",
       {{0xF0, 0xF0}, {0xF7, 0x05, 0xF0}, {0xF7, 0xF7}},
       {"", "", "F0 05 F7"}},
      {"real time inside is left out",
       {{0xF0, 0x01, 0xF8, 0xF0}, {0xF7, 0xFE, 0x02, 0xF7}},
       {"", "F0 01 02 F7"}},
      {"messages one after another",
       {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF0}, {0xF7, 0x03, 0xF7}, {0xF0, 0x04, 0xF7}},
       {"F0 01 F7", "", "F0 02 03 F7", "F0 04 F7"}},
      // Cancelled by the sender
      {"cancel",
       {{0xF0, 0x01, 0xF0}, {0xF7, 0xF4}, {0xF0, 0x02, 0xF7}},
       {"", "cancelled", "F0 02 F7"}},
      {"cancel after data", {{0xF0, 0x01, 0xF0}, {0xF7, 0x02, 0xF4}}, {"", "cancelled"}},
      {"a cancel with nothing to cancel is quiet", {{0xF7, 0xF4}}, {""}},
      // Segments missing
      {"a middle without its first",
       {{0xF7, 0x01, 0xF0}, {0xF7, 0x02, 0xF0}, {0xF7, 0x03, 0xF7}, {0xF0, 0x04, 0xF7}},
       {"unstarted", "", "", "F0 04 F7"}},
      {"a last without its first",
       {{0xF7, 0x01, 0xF7}, {0xF7, 0x02, 0xF7}},
       {"unstarted", "unstarted"}},
      {"a new message before the last one ended",
       {{0xF0, 0x01, 0xF0}, {0xF0, 0x02, 0xF7}},
       {"", "interrupted; F0 02 F7"}},
      // The bound: F0 and F7 count
      {"a message of the limit", {{0xF0, 1, 2, 3, 4, 5, 6, 0xF7}}, {"F0 01 02 03 04 05 06 F7"}, 8},
      {"one byte over", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}}, {"too long"}, 8},
      {"over the limit in segments, its rest read past",
       {{0xF0, 1, 2, 3, 0xF0}, {0xF7, 4, 5, 6, 7, 0xF0}, {0xF7, 8, 0xF7}, {0xF0, 9, 0xF7}},
       {"", "too long", "", "F0 09 F7"},
       8},
      {"real time does not count",
       {{0xF0, 1, 2, 3, 0xF8, 0xF8, 0xF0}, {0xF7, 4, 5, 6, 0xF7}},
       {"", "F0 01 02 03 04 05 06 F7"},
       8},
      // Not segments
      {"one octet", {{0xF0}}, {""}},
      {"a channel message", {{0x90, 0x3C, 0x64}}, {""}},
      {"no closing octet", {{0xF0, 0x01, 0x02}}, {""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fatal, because the loop below indexes steps by segment number and would read past the end of
    // a shorter list.
    ASSERT_EQ(c.segments.size(), c.steps.size());
    // A new assembler for each row keeps a message left open by one row from reaching the next,
    // while the segments within a row share its state.
    SysexAssembler sysex(c.limit);
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Describe(sysex.add(c.segments[i])), c.steps[i]);
    }
  }
}

TEST(SysexAssembler, AbandonGivesUpTheMessageInProgress) {
  SysexAssembler sysex;
  // With no message in progress there is nothing to give up, and the result says so.
  EXPECT_FALSE(sysex.abandon());
  EXPECT_EQ(Describe(sysex.add(Bytes{0xF0, 0x01, 0xF0})), "");
  EXPECT_TRUE(sysex.assembling());
  EXPECT_TRUE(sysex.abandon());
  EXPECT_FALSE(sysex.assembling());
  // Its remaining segments are read past quietly: the loss was reported already.
  EXPECT_EQ(Describe(sysex.add(Bytes{0xF7, 0x02, 0xF0})), "");
  // In the table a last segment without its first gives "unstarted". The empty text here shows
  // that abandon leaves the assembler skipping the rest of that message.
  EXPECT_EQ(Describe(sysex.add(Bytes{0xF7, 0x03, 0xF7})), "");
  EXPECT_EQ(Describe(sysex.add(Bytes{0xF0, 0x04, 0xF7})), "F0 04 F7");
}

TEST(SysexAssembler, TakesMessagesUpToItsDefaultBoundOf64KiB) {
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    SysexAssembler sysex;
    // The bound counts the opening F0 and the closing F7, so 65,536 octets leave room for 65,534
    // of data.
    const std::size_t data = size - 2;
    Bytes segment = {0xF0};
    std::size_t sent = 0;
    std::vector<Drop> drops;
    Bytes message;
    // For 65,534 data octets this sends 65 parts of 1000 and one of 534. The larger size ends with
    // 535 and passes the bound only in that last segment.
    while (sent < data) {
      const std::size_t part = std::min<std::size_t>(1000, data - sent);
      segment.insert(segment.end(), part, 0x55);
      sent += part;
      segment.push_back(sent == data ? 0xF7 : 0xF0);
      const auto step = sysex.add(segment);
      if (step.dropped) {
        drops.push_back(*step.dropped);
      }
      // Overwritten at each step, so after the loop it holds what the final segment produced.
      message.assign(step.message.begin(), step.message.end());
      // Every segment after the first continues the message, so it opens with F7.
      segment = {0xF7};
    }
    if (size <= SysexAssembler::kDefaultLimit) {
      EXPECT_TRUE(drops.empty());
      // Fatal, because front() and back() must not be called on an empty vector.
      ASSERT_EQ(message.size(), size);
      EXPECT_EQ(message.front(), 0xF0);
      EXPECT_EQ(message.back(), 0xF7);
    } else {
      // Comparing the whole list also checks that the loss is reported exactly once.
      EXPECT_EQ(drops, std::vector<Drop>{Drop::kTooLong});
      EXPECT_TRUE(message.empty());
    }
  }
}

}  // namespace
}  // namespace quorvel
