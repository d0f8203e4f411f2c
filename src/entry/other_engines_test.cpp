#include "entry/other_engines.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(OtherEngineTokens, DropsOnlyTheOwnPid) {
  using Tokens = std::vector<std::string>;
  struct Case {
    std::string_view output;
    Tokens expected;
  } cases[] = {
      {"", {}},
      {"100\n", {}},
      {"42\n100\n77\n", {"42", "77"}},
      {"+100 0100 100", {}},  // other spellings of the own number
      {"abc 100 -100 4294967396", {"abc", "-100", "4294967396"}},  // kept: not the own u32
      {"  12\t\t13 \n", {"12", "13"}},
      {"++100", {"++100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(other_engine_tokens(c.output, 100), c.expected);
  }
}

TEST(JoinList, CommaSeparated) {
  EXPECT_EQ(join_list({}), "");
  EXPECT_EQ(join_list({"1"}), "1");
  EXPECT_EQ(join_list({"1", "x", "3"}), "1, x, 3");
}

}  // namespace
}  // namespace quorvel
