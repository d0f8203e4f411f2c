// Delta times, both ways: the one- to four-octet forms of RFC 6295 at their bounds, and
// the codings a reader must refuse.

#include "session/delta_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DeltaTimeCase {
  std::string name;
  std::uint32_t value;
  Bytes coded;
};

TEST(DeltaTime, CodesEachValueInAsFewOctetsAsItTakes) {
  const DeltaTimeCase kCases[] = {
      // One octet: 0ddddddd
      {"zero", 0x00, {0x00}},
      {"largest in one octet", 0x7F, {0x7F}},
      // Two octets: 1ccccccc 0ddddddd
      {"smallest in two octets", 0x80, {0x81, 0x00}},
      {"0x123", 0x123, {0x82, 0x23}},
      {"largest in two octets", 0x3FFF, {0xFF, 0x7F}},
      // Three octets: 1bbbbbbb 1ccccccc 0ddddddd
      {"smallest in three octets", 0x4000, {0x81, 0x80, 0x00}},
      {"largest in three octets", 0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      // Four octets: 1aaaaaaa 1bbbbbbb 1ccccccc 0ddddddd
      {"smallest in four octets", 0x200000, {0x81, 0x80, 0x80, 0x00}},
      {"largest of all", 0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes written;
    append_delta_time(written, c.value);
    EXPECT_EQ(written, c.coded);
    EXPECT_EQ(delta_time_size(c.value), c.coded.size());
    Bytes followed = c.coded;
    followed.push_back(0x90);  // the command after it is not read
    EXPECT_EQ(read_delta_time(followed), (DeltaTime{c.value, c.coded.size()}));
  }
}

TEST(DeltaTime, AValueBeyondFourOctetsIsCodedAsTheLargest) {
  Bytes written;
  append_delta_time(written, 0x10000000);
  EXPECT_EQ(written, (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(delta_time_size(0xFFFFFFFF), 4u);
}

TEST(DeltaTime, ReadingRefusesACodingCutShortOrLongerThanFourOctets) {
  const Bytes kCases[] = {
      {},
      {0x81},
      {0xFF, 0xFF, 0xFF},
      {0x80, 0x80, 0x80, 0x80, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
  };
  for (const auto& coded : kCases) {
    SCOPED_TRACE(::testing::PrintToString(coded));
    EXPECT_EQ(read_delta_time(coded), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel
