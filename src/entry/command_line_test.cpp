/*
 * Runs choose_job over a table of argument lists, covering each job, the ranking between competing
 * options, and spellings that must not match.
 */
#include "entry/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TEST(ChooseJob, PrecedenceAndPlacement) {
  struct Case {
    std::vector<std::string> arguments;
    // Several rows put the weaker option first, as in "--daemon --attach", so that a first-come
    // rule would fail.
    Job job;
  } cases[] = {
      {{"quorvel"}, Job::kEngineForeground},
      {{"quorvel", "--daemon-internal"}, Job::kEngineDaemon},
      {{"quorvel", "--daemon"}, Job::kLaunchDaemon},
      {{"quorvel", "--quit", "--daemon"}, Job::kQuit},
      {{"quorvel", "--daemon", "--attach"}, Job::kAttach},
      {{"quorvel", "--quit", "--status"}, Job::kStatus},
      {{"quorvel", "--status", "--daemon", "-h"}, Job::kHelp},
      {{"quorvel", "--help"}, Job::kHelp},
      {{"quorvel", "--unknown", "-x", "--daemon-internal"}, Job::kEngineDaemon},
      {{"quorvel", "--HELP", "-H", "--Status"}, Job::kEngineForeground},  // case-sensitive
      {{"--status"}, Job::kStatus},  // the program name counts too
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(choose_job(c.arguments), c.job);
  }
}

}  // namespace
}  // namespace quorvel
