// The quorvel binary's command-line jobs, run as a user would run them, each test on a
// fresh simulated machine of its own. Its user's home there holds a "quorvel.ini" in the
// per-user folder, which a background engine takes as its working directory.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "entry/background_launch.hpp"
#include "harness/isolated_host.hpp"
#include "harness/tree_paths.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::IsolatedHost;

// Looked up during static initialisation, where an exception from built_path ends the program
// before a test runs.
const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);

const std::string kDaemonLog = kDaemonLogPath;
const std::string kHome = "/tmp/home";

// The text is written out in full, so a changed byte in the program's help fails the comparison.
// Only the version and the log path follow the program's own constants.
std::string ExpectedHelp() {
  return "Quorvel " + std::string(kVersion) +
         " \u2014 Advanced Virtual MIDI Network Router\n"
         "\n"
         "Usage: quorvel [OPTION]\n"
         "\n"
         "Options:\n"
         "  (none)     Start in interactive TUI mode\n"
         "  --daemon   Start as a background service (detaches from terminal)\n"
         "  --status   Show active Quorvel PID(s), exit 1 if nothing is running\n"
         "  --quit     Stop all running Quorvel instances\n"
         "  --help     Show this help and exit\n"
         "\n"
         "Configuration: quorvel.ini in the working directory\n"
         "Log (daemon):  " +
         kDaemonLog + "\n";
}

class CommandLineTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests and helpers can use host_
  // without checking it.
  void SetUp() override {
    auto host = IsolatedHost::create({kQuorvel});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));
    // The doubled backslashes reach the shell's printf as \n, which writes the line breaks: the
    // file gets the three lines "[spare]", "mode = off" and "network = auto".
    Shell("mkdir -p " + kHome + "/repo/brelko/quorvel && printf '[spare]\\nmode = off\\n" +
          "network = auto\\n' > " + kHome + "/repo/brelko/quorvel/quorvel.ini");
  }

  // Runs, for example, "env HOME=/tmp/home PROGRAM --status". env replaces itself with the
  // program, so the output and exit status are the program's own.
  CapturedRun Quorvel(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"HOME=" + kHome, kQuorvel};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto run = host_->run("env", command);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a run that succeeded.
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : CapturedRun{};
  }

  // Reports only a shell that could not be run. A script that fails goes unnoticed unless the
  // caller looks at the exit status or has the script print it.
  CapturedRun Shell(const std::string& script) {
    auto run = host_->run("sh", {"-c", script});
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : CapturedRun{};
  }

  // Launches a background engine and returns the PID it printed.
  std::string LaunchDaemon() {
    const CapturedRun launch = Quorvel({"--daemon"});
    std::smatch match;
    // The pattern has to cover the whole output, so an extra line fails too. The match refers into
    // launch.standard_output, which therefore has to outlive it.
    EXPECT_TRUE(std::regex_match(launch.standard_output, match,
                                 std::regex(R"(Quorvel started \(PID: (\d+)\)\.\n)")))
        << launch.standard_output << launch.standard_error;
    EXPECT_EQ(launch.exit_status, 0);
    // A full match gives two entries, the whole text and the PID. After a failed match there are
    // none and the caller gets an empty string, which it has to check before using it as a PID.
    return match.size() > 1 ? match[1].str() : "";
  }

  // Waits until the daemon log holds `text`; returns the log.
  std::string WaitForLog(const std::string& text) {
    // Sleeps at most 100 times 50 ms, so 5 s plus the time the reads take. When the text does not
    // turn up, the last log read is returned without it, and the caller's own check has to fail.
    std::string log;
    for (int i = 0; i < 100 && log.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      log = Shell("cat " + kDaemonLog + " 2>/dev/null").standard_output;
    }
    return log;
  }

  std::optional<IsolatedHost> host_;
};

TEST_F(CommandLineTest, HelpTextByteForByteWhereverTheOptionStands) {
  // The last two cases put help behind or between other options and before an unknown word: it
  // still wins, and nothing but the help text is printed.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--status", "--quit", "-h"}, {"--daemon", "--help", "x"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const CapturedRun run = Quorvel(arguments);
    EXPECT_EQ(run.standard_output, ExpectedHelp());
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST_F(CommandLineTest, StatusAndQuitWithNothingRunning) {
  const CapturedRun status = Quorvel({"--status"});
  EXPECT_EQ(status.standard_output, "Nothing running.\n") << "its own PID is never listed";
  EXPECT_EQ(status.exit_status, 1);
  // Finding nothing to stop counts as success here, while the same finding makes --status exit
  // with 1.
  const CapturedRun quit = Quorvel({"--quit"});
  EXPECT_EQ(quit.standard_output, "Nothing running.\n");
  EXPECT_EQ(quit.exit_status, 0);
}

TEST_F(CommandLineTest, DaemonLifecycleFromLaunchToQuit) {
  const std::string pid = LaunchDaemon();
  ASSERT_FALSE(pid.empty());

  // Waiting for the ready line, not just the start line, makes sure that console lines follow for
  // the pattern below to match.
  const std::string log = WaitForLog("Quorvel ready.");
  const std::string start_line =
      "Quorvel " + std::string(kVersion) + " daemon started (PID " + pid + ").\n";
  ASSERT_TRUE(log.starts_with(start_line)) << log;
  // With the start line cut off, at least one line has to be left, and each has to look like
  // "[12:30:05] text". One line without its time stamp fails the whole match.
  EXPECT_TRUE(std::regex_match(log.substr(start_line.size()),
                               std::regex(R"((\[\d\d:\d\d:\d\d\] [^\n]+\n)+)")))
      << "then only time-stamped console lines:\n"
      << log;
  EXPECT_EQ(Shell("readlink /proc/" + pid + "/cwd").standard_output,
            kHome + "/repo/brelko/quorvel\n");

  const CapturedRun status = Quorvel({"--status"});
  EXPECT_EQ(status.standard_output, "Quorvel is running. Active PID(s): " + pid + "\n");
  EXPECT_EQ(status.exit_status, 0);

  const auto quit_started = std::chrono::steady_clock::now();
  const CapturedRun quit = Quorvel({"--quit"});
  const auto quit_took = std::chrono::steady_clock::now() - quit_started;
  EXPECT_EQ(quit.standard_output, "Found PID(s): " + pid + "\nStopped: " + pid + "\n");
  EXPECT_EQ(quit.exit_status, 0);
  // The engine goes within a poll or two; the grace period of 2 s follows.
  EXPECT_GE(quit_took, 2s);
  // The measured time includes starting the command on the simulated machine. The limit leaves 2.5
  // s beyond the grace period for that and for the polls.
  EXPECT_LT(quit_took, 4500ms);

  EXPECT_EQ(Quorvel({"--status"}).standard_output, "Nothing running.\n");
}

TEST_F(CommandLineTest, SecondEngineStopsBeforeDoingAnything) {
  const std::string pid = LaunchDaemon();
  ASSERT_FALSE(WaitForLog("daemon started").empty());
  // The empty list is a plain start in the terminal. Both ways of starting have to give the same
  // refusal, on standard error only.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--daemon-internal"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const CapturedRun second = Quorvel(arguments);
    EXPECT_EQ(second.standard_error,
              "\nQuorvel is already running.\nUse 'quorvel --quit' to stop it.\n\n");
    EXPECT_EQ(second.standard_output, "");
    EXPECT_EQ(second.exit_status, 1);
  }
  // Run directly because Quorvel() sets no variable but HOME. Captured output carries no colour
  // codes by default, as the loop above shows; the variable forces them, and each message line is
  // then wrapped by itself.
  const CapturedRun forced =
      host_->run("env", {"HOME=" + kHome, "CLICOLOR_FORCE=1", kQuorvel}).value();
  EXPECT_EQ(forced.standard_error,
            "\n\x1b[31mQuorvel is already running.\x1b[0m\n"
            "\x1b[31mUse 'quorvel --quit' to stop it.\x1b[0m\n\n");
  EXPECT_EQ(Quorvel({"--status"}).standard_output,
            "Quorvel is running. Active PID(s): " + pid + "\n");
}

TEST_F(CommandLineTest, DaemonLaunchRefusesALogFileThatIsASymbolicLink) {
  Shell("ln -s /tmp/elsewhere " + kDaemonLog);
  const CapturedRun launch = Quorvel({"--daemon"});
  EXPECT_EQ(launch.exit_status, 1);
  EXPECT_TRUE(launch.standard_error.starts_with("Error: ")) << launch.standard_error;
  EXPECT_EQ(launch.standard_output, "");
  // The link's target did not exist before the launch. "test -e" giving 1 shows that nothing was
  // created through the link.
  EXPECT_EQ(Shell("test -e /tmp/elsewhere; echo $?").standard_output, "1\n");
  EXPECT_EQ(Quorvel({"--status"}).exit_status, 1) << "no engine was started";
}

TEST_F(CommandLineTest, DaemonLaunchStartsTheTrayBesideItAndUsesTheConfigDirectory) {
  // A copy of the engine in a folder of its own, with a stand-in tray and a config.
  Shell(std::string("mkdir /tmp/app && cp ") + kQuorvel +
        " /tmp/app/quorvel && touch /tmp/app/quorvel.ini && "
        "printf '#!/bin/sh\\npwd > /tmp/tray-ran\\n' > /tmp/app/quorvel-tray && "
        "chmod +x /tmp/app/quorvel-tray");
  // The home folder still holds the configuration from SetUp, so this also checks that a
  // quorvel.ini beside the program comes before the per-user one.
  const CapturedRun launch =
      host_->run("env", {"HOME=" + kHome, "/tmp/app/quorvel", "--daemon"}).value();
  ASSERT_EQ(launch.exit_status, 0) << launch.standard_error;
  ASSERT_FALSE(WaitForLog("daemon started").empty());
  // With -x the whole process name has to match, so a running quorvel-tray is not taken for the
  // engine.
  const std::string engine_directory =
      Shell("readlink /proc/$(pgrep -x quorvel)/cwd").standard_output;
  EXPECT_EQ(engine_directory, "/tmp/app\n");
  std::string tray;
  for (int i = 0; i < 50 && tray.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    tray = Shell("cat /tmp/tray-ran 2>/dev/null").standard_output;
  }
  EXPECT_FALSE(tray.empty()) << "quorvel-tray beside the engine was started";
}

TEST_F(CommandLineTest, QuitReportsAnEngineItCannotStop) {
  // A process named quorvel that ignores the termination signal.
  Shell("mkdir /tmp/stub && cp \"$(command -v sleep)\" /tmp/stub/quorvel");
  // An ignored signal stays ignored across exec, so the copied sleep runs on under the name
  // quorvel, deaf to SIGTERM. The redirection and the "&" let the shell return at once without the
  // process holding the captured output open.
  Shell("(trap '' TERM; exec /tmp/stub/quorvel 30) >/dev/null 2>&1 &");
  std::string pid;
  // The background process bears the name quorvel only after its exec, so the first lookups may
  // find nothing.
  for (int i = 0; i < 100 && pid.empty(); ++i) {
    pid = Shell("pgrep -x quorvel").standard_output;
    if (pid.empty()) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_FALSE(pid.empty());
  const CapturedRun quit = Quorvel({"--quit"});
  // kill succeeds (the signal is delivered, then ignored), so the wait runs out.
  const std::string bare_pid = pid.substr(0, pid.find('\n'));
  EXPECT_EQ(quit.standard_output, "Found PID(s): " + bare_pid + "\nStopped: " + bare_pid + "\n");
  EXPECT_EQ(quit.exit_status, 0);
}

}  // namespace
}  // namespace quorvel
