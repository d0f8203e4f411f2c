// The rules for an entered line, shared by both console loops.

#include "entry/line_submission.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "harness/console_capture.hpp"

namespace quorvel {
namespace {

using testing_support::ConsoleCapture;

struct SubmitCase {
  const char* line;
  Echo echo;
  Submitted outcome;
  std::vector<std::string> handled;  // what reached the handler
  std::vector<LogMessage> logged;
};

TEST(LineSubmissionTest, EchoesRunsAndStopsByTheTrimmedCommand) {
  const auto command = LogMessage::command;
  const auto blank = LogMessage::plain("");
  const SubmitCase cases[] = {
      // Blank lines leave no trace
      {"", Echo::kAsTyped, Submitted::kIgnored, {}, {}},
      {"  \t ", Echo::kTrimmed, Submitted::kIgnored, {}, {}},
      // Commands reach the handler untrimmed; the echo depends on the loop
      {"  help", Echo::kTrimmed, Submitted::kHandled, {"  help"}, {command("help"), blank}},
      {"  help", Echo::kAsTyped, Submitted::kHandled, {"  help"}, {command("  help"), blank}},
      {"fail now",
       Echo::kTrimmed,
       Submitted::kHandled,
       {"fail now"},
       {command("fail now"), LogMessage::error("Error: no such command"), blank}},
      // quit, exit and clear only as exact words, after trimming
      {"  quit  ", Echo::kAsTyped, Submitted::kQuit, {}, {command("  quit  ")}},
      {"exit", Echo::kTrimmed, Submitted::kQuit, {}, {command("exit")}},
      {"clear ", Echo::kTrimmed, Submitted::kClear, {}, {command("clear")}},
      {"Quit", Echo::kTrimmed, Submitted::kHandled, {"Quit"}, {command("Quit"), blank}},
      {"quit now", Echo::kTrimmed, Submitted::kHandled, {"quit now"}, {command("quit now"), blank}},
  };
  for (const SubmitCase& c : cases) {
    SCOPED_TRACE(c.line);
    ConsoleCapture console;
    std::vector<std::string> handled;
    const Submitted outcome = submit_line(c.line, c.echo, [&](const std::string& line) -> Status {
      handled.push_back(line);
      if (line.starts_with("fail")) {
        return Error{"no such command"};
      }
      return {};
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(console.lines(), c.logged);
  }
}

}  // namespace
}  // namespace quorvel
