/*
 * Runs real programs, mostly sh, to check captured output, exit statuses, signal state and stream
 * connections. The captured runs reap their own child, while the detached and piped tests call
 * wait_for_child themselves.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

TEST(RunAndCapture, ReturnsBothStreamsAndExitStatus) {
  auto run = run_and_capture("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->standard_error, "err");
  EXPECT_EQ(run->exit_status, 3);
}

TEST(RunAndCapture, ArgumentsReachTheProgramUntouchedByAnyShell) {
  // printf reuses its format until the arguments run out, so each one comes back followed by a
  // bar; a shell would have expanded $HOME and the asterisk.
  auto run = run_and_capture("printf", {"%s|", "a b", "$HOME", ";echo", "*"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standard_output, "a b|$HOME|;echo|*|");
}

TEST(RunAndCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream exceeds the usual 64 KiB pipe buffer on Linux. A reader that finished standard
  // output first would hang, as the shell blocks on standard error with its output still open.
  auto run =
      run_and_capture("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standard_output.size(), 300000U);
  EXPECT_EQ(run->standard_error.size(), 300000U);
}

TEST(RunAndCapture, MissingProgramIsAnError) {
  auto run = run_and_capture("quorvel-no-such-program", {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().text.find("quorvel-no-such-program"), std::string::npos);
}

TEST(RunAndCapture, ChildStartsWithTerminationSignalsUnblocked) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // Were SIGTERM still blocked, it would stay pending, and the shell would sleep and exit with 0
  // instead of -1.
  auto run = run_and_capture("sh", {"-c", "kill -TERM $$; sleep 5; exit 0"});
  // Restored before the assertions, so that a failure returning early does not leave the signal
  // blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, -1) << "SIGTERM must end the child";
}

TEST(StartDetached, ConnectsStreamsAndWorkingDirectory) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvel-spawn-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto out_path = dir / "out.txt";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto child = start_detached({.program = "sh",
                               .arguments = {"-c", "pwd; cat"},
                               .working_directory = dir.string(),
                               .standard_output = out});
  ::close(out);
  ASSERT_TRUE(child) << child.error().text;
  // Waiting first ensures that the child has finished writing before the file is read.
  EXPECT_EQ(wait_for_child(*child), 0);
  std::ifstream file(out_path);
  std::string contents((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(contents, dir.string() + "\n") << "stdin is the null device, so cat adds nothing";
  std::filesystem::remove_all(dir);
}

TEST(StartPiped, TheChildReadsOurInputAndWeReadItsOutput) {
  // The child writes only to standard error, so its text can arrive on the output pipe only if the
  // two were joined.
  auto child = start_piped({.program = "sh", .arguments = {"-c", "read line; echo got $line >&2"}},
                           /*error_to_output=*/true);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_EQ(::write(child->input.get(), "ping\n", 5), 5);
  child->input.reset();
  std::string output;
  std::array<char, 64> buffer{};
  // One read may return only part of the output, so this goes on until 0 marks the end.
  for (ssize_t got; (got = ::read(child->output.get(), buffer.data(), buffer.size())) > 0;) {
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  EXPECT_EQ(output, "got ping\n") << "standard error joined the output; the pipe ended with it";
  EXPECT_EQ(wait_for_child(child->pid), 0);
}

}  // namespace
}  // namespace quorvel
