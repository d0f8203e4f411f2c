#include "entry/other_engines.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel {
namespace {

TEST(OtherEngineTokens, DropsTheOwnPidAndProcessesThatRunNoEngine) {
  using Tokens = std::vector<std::string>;
  // 42 and 77 run engines; 55 is an attached console (or has ended).
  const EngineCheck is_engine = [](pid_t pid) { return pid == 42 || pid == 77; };
  struct Case {
    std::string_view output;
    Tokens expected;
  } cases[] = {
      {"", {}},
      {"100\n", {}},
      {"42\n100\n77\n", {"42", "77"}},
      {"55\n", {}},
      {"42 55 77", {"42", "77"}},
      {"+100 0100 100 +55", {}},  // other spellings of the own and the console's number
      {"abc 100 -100 4294967396", {"abc", "-100", "4294967396"}},  // kept: no PID to ask about
      {"  42\t\t77 \n", {"42", "77"}},
      {"++100", {"++100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(other_engine_tokens(c.output, 100, is_engine), c.expected);
  }
}

TEST(CommandLineRunsEngine, OnlyTheTwoEngineModes) {
  using Arguments = std::vector<std::string>;
  struct Case {
    Arguments arguments;
    bool engine;
  } cases[] = {
      {{"quorvel"}, true},
      {{"/opt/quorvel/quorvel", "--daemon-internal"}, true},
      {{"quorvel", "--verbose"}, true},  // unknown options are ignored
      {{"quorvel", "--attach"}, false},
      {{"quorvel", "--daemon-internal", "--attach"}, false},  // the attach option decides
      {{"quorvel", "--status"}, false},
      {{"quorvel", "--quit"}, false},
      {{"quorvel", "--daemon"}, false},  // the launcher, which ends at once
      {{"quorvel", "-h"}, false},
      {{}, false},  // a zombie's empty command line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_list(c.arguments));
    EXPECT_EQ(command_line_runs_engine(c.arguments), c.engine);
  }
}

TEST(ProcessRunsEngine, AProcessThatHasEndedRunsNone) {
  EXPECT_FALSE(process_runs_engine(std::numeric_limits<pid_t>::max()));
}

TEST(JoinList, CommaSeparated) {
  EXPECT_EQ(join_list({}), "");
  EXPECT_EQ(join_list({"1"}), "1");
  EXPECT_EQ(join_list({"1", "x", "3"}), "1, x, 3");
}

}  // namespace
}  // namespace quorvel
