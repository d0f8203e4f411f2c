// A background engine's console driven as its users drive it: clients attach through
// the real socket of a daemon process, share its console, stop it with "quit", and the
// daemon also stops on SIGTERM and SIGINT; the quorvel binary's "--attach" with no
// engine. Each test has a home folder of its own, so it meets only its own daemon.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.hpp"
#include "ipc/attach_session.hpp"
#include "ipc/socket_path.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

struct Client {
  AttachSession session;
  LogReceiver lines;
  std::vector<std::string> seen;

  // Waits for the line; false when it does not come within the patience.
  bool WaitFor(const LogMessage& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto line = lines.recv_for(100ms)) {
        seen.push_back(line->text);
        if (*line == wanted) {
          return true;
        }
      }
    }
    return false;
  }
  bool WaitFor(const std::string& text) { return WaitFor(LogMessage::plain(text)); }
};

class ConsoleDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-daemon-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    socket_ = socket_path_for(home_.string());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      (void)wait_for_child(daemon_);
    }
    fs::remove_all(home_);
  }

  void StartDaemon() {
    UniqueFd log(::open((home_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    ASSERT_TRUE(log);
    auto daemon = start_detached(DetachedStart{
        .program = "env",
        .arguments = {"HOME=" + home_.string(), CONSOLE_DAEMON_PEER_BINARY},
        .standard_error = log.get(),
    });
    ASSERT_TRUE(daemon) << daemon.error().text;
    daemon_ = *daemon;
  }

  void StartDaemonAndWaitForSocket() {
    StartDaemon();
    for (int tries = 0; tries < 1000 && !fs::exists(socket_); ++tries) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::is_socket(socket_));
  }

  std::optional<Client> Attach() {
    auto session = AttachSession::connect(socket_);
    EXPECT_TRUE(session) << session.error().text;
    if (!session) {
      return std::nullopt;
    }
    auto lines = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    EXPECT_TRUE(session->start_receiving(std::move(lines.sender)));
    return Client{std::move(*session), std::move(lines.receiver), {}};
  }

  // The daemon's exit status, or nullopt while it still runs after the patience.
  std::optional<int> WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The daemon log without its time stamps, which must all be there.
  std::string DaemonLog() const {
    std::ifstream file(home_ / "daemon.log");
    std::stringstream text;
    text << file.rdbuf();
    return std::regex_replace(text.str(),
                              std::regex(R"(^\[\d\d:\d\d:\d\d\] )", std::regex::multiline), "");
  }

  fs::path home_;
  std::string socket_;
  pid_t daemon_ = -1;
};

TEST_F(ConsoleDaemonTest, ClientsShareOneConsoleAndTheLogFile) {
  StartDaemonAndWaitForSocket();
  auto first = Attach();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitFor("ran [show quorvel devices]"));
  EXPECT_EQ(first->seen.front(), "show quorvel devices")
      << "a client gets the lines logged from the moment it is attached";
  auto second = Attach();
  ASSERT_TRUE(second);
  for (Client* client : {&*first, &*second}) {
    SCOPED_TRACE(client == &*first ? "first" : "second");
    ASSERT_TRUE(client->WaitFor("ran [show quorvel devices]")) << "each attach reports to all";
    ASSERT_TRUE(client->WaitFor("")) << "the empty line after a command";
  }
  first->seen.clear();
  second->seen.clear();
  // One client at a time: lines from different clients run in arrival order.
  ASSERT_TRUE(first->session.send_line("  help"));
  ASSERT_TRUE(first->WaitFor("ran [  help]"));
  ASSERT_TRUE(second->session.send_line("clear"));
  ASSERT_TRUE(second->session.send_line("fail"));
  ASSERT_TRUE(second->WaitFor("Error: no such command"));
  ASSERT_TRUE(first->session.send_line("green all clear"));
  const std::vector<std::string> expected = {"help",
                                             "ran [  help]",
                                             "",
                                             "clear",
                                             "fail",
                                             "Error: no such command",
                                             "",
                                             "green all clear",
                                             "\x1b[32mall clear\x1b[0m",
                                             ""};
  for (Client* client : {&*first, &*second}) {
    SCOPED_TRACE(client == &*first ? "first" : "second");
    ASSERT_TRUE(client->WaitFor("\x1b[32mall clear\x1b[0m"));
    ASSERT_TRUE(client->WaitFor(""));
    EXPECT_EQ(client->seen, expected) << "every client sees every line, in one order";
  }
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("Quorvel ready. Type 'help' for available commands.\n"), std::string::npos)
      << "lines logged before anyone attached went to the log file";
  EXPECT_NE(log.find("help\nran [  help]\nclear\nfail\nError: no such command\n"
                     "green all clear\nall clear\n"),
            std::string::npos)
      << "plain, with a time stamp on every line, blank lines left out:\n"
      << log;
}

TEST_F(ConsoleDaemonTest, QuitFromAClientStopsTheDaemonAndLeavesTheRestOfItsBatch) {
  StartDaemonAndWaitForSocket();
  auto client = Attach();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitFor("ran [show quorvel devices]"));
  ASSERT_TRUE(client->session.send_line("quit\nsay never"));
  EXPECT_EQ(WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(socket_)) << "the socket file is removed";
  ASSERT_TRUE(client->WaitFor(LogMessage::warning(kDisconnectedWarning)));
  EXPECT_FALSE(client->session.connected());
  const std::string log = DaemonLog();
  EXPECT_EQ(log.find("never"), std::string::npos) << log;
  EXPECT_NE(log.find("quit\nshutting down after"), std::string::npos) << log;
  EXPECT_NE(log.find("UDP dispatcher stopped\nevery thread let go\n"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("Quorvel 1.7.0 daemon started (PID ")) << log;
}

TEST_F(ConsoleDaemonTest, TerminationSignalsShutDownLikeQuit) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    StartDaemonAndWaitForSocket();
    auto client = Attach();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("ran [show quorvel devices]"));
    ASSERT_EQ(::kill(daemon_, signal), 0);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_TRUE(client->WaitFor("every thread let go")) << "the shutdown reaches the clients";
    EXPECT_TRUE(client->WaitFor(LogMessage::warning(kDisconnectedWarning)));
  }
}

TEST_F(ConsoleDaemonTest, WithoutItsSocketTheDaemonRunsOnAndSaysWhy) {
  fs::create_directory(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".quorvel");
  StartDaemon();
  std::string log;
  for (int tries = 0; tries < 1000 && log.find("--attach disabled") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(10ms);
    log = DaemonLog();
  }
  EXPECT_NE(log.find("Console socket unavailable (" + (home_ / ".quorvel").string() +
                     " is not a folder): --attach disabled.\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(AttachSession::connect(socket_));
  EXPECT_EQ(::waitpid(daemon_, nullptr, WNOHANG), 0) << "still running";
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(ConsoleDaemonTest, AttachingWithNoEngineSaysSoAndSucceeds) {
  auto run = run_and_capture("env", {"HOME=" + home_.string(), QUORVEL_BINARY, "--attach"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(run->standard_output, "");
  EXPECT_EQ(run->standard_error, "Quorvel is not running (no console socket at " + socket_ +
                                     ").\nStart Quorvel (from the tray), then open the "
                                     "console again.\n");
}

}  // namespace
}  // namespace quorvel
