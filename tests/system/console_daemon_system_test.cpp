// A background engine's console as its users meet it: the real quorvel binary started
// with "--daemon" on a simulated machine of its own (its daemon log in that machine's
// private /tmp), the real "--attach" client in pseudo-terminals, and plain socket
// clients where a test needs to see exact lines or a client that never reads. Each test
// has a folder of its own that holds the engine's "quorvel.ini" and serves as its home,
// so it meets only its own engine's console socket.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/styled_text.hpp"
#include "entry/background_launch.hpp"
#include "harness/isolated_host.hpp"
#include "harness/pty_session.hpp"
#include "harness/terminal_screen.hpp"
#include "harness/tree_paths.hpp"
#include "ipc/attach_session.hpp"
#include "ipc/console_socket.hpp"
#include "ipc/socket_path.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::IsolatedHost;
using testing_support::PtySession;
using testing_support::TerminalScreen;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
// The limit of each single wait, not of a whole test. A wait ends as soon as its condition holds,
// so a generous value costs time only on failure.
constexpr auto kPatience = 15s;
constexpr int kColumns = 100;
constexpr int kRows = 60;  // room for two port tables

// The last bytes a console has to write: leave the alternate screen, switch off the mouse
// reporting modes and show the cursor again.
constexpr std::string_view kRestore =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
// One port that opens nothing: the engine starts whole without a MIDI system.
constexpr const char* kQuietConfig = "[spare]\nmode = off\nnetwork = auto\n";
// The engine prints one such table for each client that attaches, so the rows holding this title
// count the attaches a console has seen.
constexpr const char* kPortTableTitle = "Active Quorvel Virtual Ports:";

// The engine's answer to a line it does not know. A made-up command therefore comes back as a
// marker that shows how far the output has got.
std::string Unknown(const std::string& command) {
  return "Unknown command: '" + command + "'. Type 'help' for available commands.";
}

// A console client that reads lines off the socket (AttachSession without a screen).
struct Client {
  AttachSession session;
  LogReceiver lines;
  std::vector<std::string> seen;

  // Takes lines off the channel up to and including the wanted one, so a later wait sees only what
  // came after it. Whole messages are compared, not just their texts: a warning does not match a
  // plain line of the same words.
  bool WaitFor(const LogMessage& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short waits bring the loop back to its deadline even when no line arrives.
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

// A "quorvel --attach" in a terminal of its own.
class Console {
 public:
  explicit Console(PtySession session) : session_(std::move(session)) {}

  // Keys go out as raw bytes: "\r" is Enter, "\x03" Ctrl+C and "\x04" Ctrl+D. A failed send ends
  // only this method, and the test goes on to its next wait.
  void Type(std::string_view keys) { ASSERT_TRUE(session_.send(keys)); }

  // Reads until `holds(screen)`; false when that does not happen within the patience.
  bool WaitUntil(const std::function<bool(const TerminalScreen&)>& holds) {
    // Each check replays the whole transcript onto a blank screen, so the condition sees the
    // present picture, without text that was since cleared or overwritten.
    return session_.read_until(
        [&](const std::string& transcript) { return holds(Screen(transcript)); }, kPatience);
  }
  // The number has to be met exactly and the text has to fill its row, whereas WaitForText accepts
  // the text anywhere within a row.
  bool WaitForRowCount(const std::string& text, int count) {
    return WaitUntil([&](const TerminalScreen& screen) { return RowCount(screen, text) == count; });
  }
  bool WaitForText(const std::string& text) {
    return WaitUntil([&](const TerminalScreen& screen) {
      for (int y = 0; y < kRows; ++y) {
        if (screen.row(y).find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

  // How many rows of the screen now shown are exactly `text`.
  static int RowCount(const TerminalScreen& screen, const std::string& text) {
    // An empty text counts the blank rows.
    int count = 0;
    for (int y = 0; y < kRows; ++y) {
      count += screen.row(y) == text ? 1 : 0;
    }
    return count;
  }
  // Draws what has been read so far and reads nothing itself. To see newer output, wait for it on
  // this console first.
  TerminalScreen Shown() const { return Screen(session_.transcript()); }

  // An empty result is unequal to 0, so comparing with 0 also fails when there is no exit status.
  std::optional<int> WaitForExit() { return session_.wait_for_exit(kPatience); }

  // Call this after WaitForExit, since a console still running has not put its terminal back yet.
  // ICANON and ECHO are the line editing and echo that a full-screen client turns off.
  void ExpectTerminalRestored() const {
    EXPECT_TRUE(session_.transcript().ends_with(kRestore));
    const termios mode = session_.mode().value();
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_lflag & ECHO);
  }

  const std::string& Transcript() const { return session_.transcript(); }
  termios Mode() const { return session_.mode().value(); }

 private:
  // The size has to equal the one OpenConsole gives the terminal, or the client's cursor movements
  // would land on other rows here.
  static TerminalScreen Screen(std::string_view transcript) {
    TerminalScreen screen(kColumns, kRows);
    screen.feed(transcript);
    return screen;
  }

  PtySession session_;
};

class ConsoleDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    auto host = IsolatedHost::create({kQuorvel});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));
    // Outside /tmp, which the simulated machine has a private one of.
    std::string pattern = "/var/tmp/quorvel-daemon-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change. On failure
    // SetUp ends here with folder_ still empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Derived from the folder because the engine and the consoles get that folder as their HOME.
    // The tests also connect to this path from outside the simulated machine.
    socket_ = socket_path_for(folder_.string());
    // The temporary stream closes at the end of the statement, so the file is complete before an
    // engine reads it.
    std::ofstream(folder_ / "quorvel.ini") << kQuietConfig;
  }

  void TearDown() override {
    // The machine goes first, so that no engine is still using the folder or adding files to it
    // during the removal.
    host_.reset();  // ends every process of the machine
    // TearDown also runs after a skipped or failed SetUp, when there may be no folder to remove.
    if (!folder_.empty()) {
      fs::remove_all(folder_);
    }
  }

  // "quorvel --daemon" typed in the folder; remembers the engine's PID.
  void StartDaemon(const std::vector<std::string>& environment = {}) {
    // env wants its own option first, then the variables, then the program: "env -C FOLDER
    // HOME=FOLDER CLICOLOR_FORCE=1 PROGRAM --daemon". With -C the program starts in the folder
    // that holds its configuration.
    std::vector<std::string> command = {"-C", folder_.string(), "HOME=" + folder_.string()};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {kQuorvel, "--daemon"});
    auto launch = host_->run("env", command);
    ASSERT_TRUE(launch) << launch.error().text;
    std::smatch pid;
    ASSERT_TRUE(std::regex_match(launch->standard_output, pid,
                                 std::regex(R"(Quorvel started \(PID: (\d+)\)\.\n)")))
        << launch->standard_output << launch->standard_error;
    pid_ = pid[1].str();
  }

  void StartDaemonAndWaitForSocket(const std::vector<std::string>& environment = {}) {
    // A fatal failure inside a helper ends only that helper. This wrapper ends the present method
    // too, instead of waiting for the socket of an engine that did not start.
    ASSERT_NO_FATAL_FAILURE(StartDaemon(environment));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::is_socket(socket_)) << DaemonLog();
  }

  // Signal 0 delivers nothing and only tests whether the process can be signalled. A probe that
  // could not be run counts as "not running".
  bool DaemonRunning() {
    auto probe = host_->run("kill", {"-0", pid_});
    return probe && probe->exit_status == 0;
  }
  bool WaitForDaemonExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (DaemonRunning()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void Signal(int signal) {
    // The signal goes by number, so SIGTERM becomes "kill -15 PID". It is sent on the machine,
    // where the engine printed that PID.
    auto sent = host_->run("kill", {"-" + std::to_string(signal), pid_});
    ASSERT_TRUE(sent && sent->exit_status == 0);
  }

  std::optional<Client> Attach() {
    auto session = AttachSession::connect(socket_);
    EXPECT_TRUE(session) << session.error().text;
    if (!session) {
      return std::nullopt;
    }
    // The session puts received lines in at one end and Client::lines takes them out at the other.
    // The session is moved into the Client after receiving has started, so AttachSession has to
    // stay movable in that state.
    auto lines = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    EXPECT_TRUE(session->start_receiving(std::move(lines.sender)));
    return Client{std::move(*session), std::move(lines.receiver), {}};
  }

  // "quorvel --attach" in a terminal on the machine.
  std::optional<Console> OpenConsole() {
    // The prefix makes the rest of the command run on the simulated machine, while its terminal
    // belongs to the test. No working folder is set, unlike in StartDaemon: HOME leads the client
    // to the socket.
    std::vector<std::string> command = host_->enter_prefix();
    command.insert(command.end(), {"env", "HOME=" + folder_.string(), kQuorvel, "--attach"});
    auto session = PtySession::start(command, kColumns, kRows);
    EXPECT_TRUE(session) << session.error().text;
    if (!session) {
      return std::nullopt;
    }
    return Console(std::move(*session));
  }

  std::string DaemonLog() {
    auto log = host_->run("cat", {kDaemonLogPath});
    return log ? log->standard_output : "";
  }
  // The daemon log from its start line on, once it holds `text`.
  std::string WaitForLog(const std::string& text) {
    // The log is read once before any waiting. At the deadline it comes back without the text, so
    // callers still have to look for what they need.
    std::string log = DaemonLog();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      log = DaemonLog();
    }
    return log;
  }

  std::optional<IsolatedHost> host_;
  fs::path folder_;
  std::string socket_;
  // Holds the latest engine only; each StartDaemon overwrites it.
  std::string pid_;
};

TEST_F(ConsoleDaemonTest, AttachedConsolesShareTheDaemonsConsoleUntilOneQuits) {
  // Colour is forced so that the later search for escape codes in the log file has something to
  // catch.
  StartDaemonAndWaitForSocket({"CLICOLOR_FORCE=1"});
  auto first = OpenConsole();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForRowCount(kPortTableTitle, 1)) << "the report for a new client";
  // This needs no wait of its own, because the echo comes before the table just waited for.
  EXPECT_EQ(Console::RowCount(first->Shown(), "show quorvel devices"), 1)
      << "the engine's echo, as a plain line";

  auto second = OpenConsole();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitForRowCount(kPortTableTitle, 1));
  ASSERT_TRUE(first->WaitForRowCount(kPortTableTitle, 2)) << "each attach reports to all";
  EXPECT_EQ(Console::RowCount(first->Shown(), "show quorvel devices"), 2);

  second->Type("  help\r");
  for (Console* console : {&*first, &*second}) {
    SCOPED_TRACE(console == &*first ? "first" : "second");
    ASSERT_TRUE(console->WaitForRowCount("help", 1)) << "echoed trimmed";
    ASSERT_TRUE(console->WaitForText("Show this help"));
  }
  const std::string log = WaitForLog("Show this help");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\[\d\d:\d\d:\d\d\] help\n)"))) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colour codes in the log file";

  first->Type("clear\r");
  ASSERT_TRUE(first->WaitUntil([](const TerminalScreen& screen) {
    // With 60 rows, 59 have to be blank.
    return Console::RowCount(screen, "") == kRows - 1;  // only the input row left
  })) << "clear empties the client's own view";
  EXPECT_EQ(Console::RowCount(second->Shown(), "help"), 1) << "and no other";

  second->Type("\x03");
  EXPECT_EQ(second->WaitForExit(), 0);
  second->ExpectTerminalRestored();
  EXPECT_TRUE(DaemonRunning()) << "Ctrl+C leaves the engine running";
  EXPECT_TRUE(fs::is_socket(socket_));
  first->Type("version\r");
  ASSERT_TRUE(first->WaitForRowCount("version", 1));
  // The first console typed "clear" before "version". Once the log holds the later line, an
  // earlier "clear" would be there too, so its absence shows that it was never sent.
  EXPECT_EQ(WaitForLog("] version").find("] clear"), std::string::npos) << "clear is not sent";

  first->Type("quit\r");
  EXPECT_EQ(first->WaitForExit(), 0) << "the client ends at once";
  first->ExpectTerminalRestored();
  EXPECT_TRUE(WaitForDaemonExit()) << "and the engine stops";
  EXPECT_FALSE(fs::exists(socket_)) << "removing its socket";
}

TEST_F(ConsoleDaemonTest, AClientThatNeverReadsIsDroppedWhileTheOthersKeepReceiving) {
  StartDaemonAndWaitForSocket({"CLICOLOR_FORCE=1"});
  // This connection is opened and then left alone: nothing is read from it until all the rounds
  // are over.
  auto stalled = connect_to_console_socket(socket_);
  ASSERT_TRUE(stalled) << stalled.error().text;
  auto reader = Attach();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->WaitFor("show quorvel devices"));
  // Each round answers with a few hundred lines, far more than the stalled client's
  // socket buffer takes; a marker closes each round.
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(reader->session.send_line("help"));
    }
    const std::string marker = "round-" + std::to_string(round);
    ASSERT_TRUE(reader->session.send_line(marker));
    // Reading up to the marker empties the reader's own backlog before the next round, so that it
    // does not fall behind as well. The answer is red because the engine was started with forced
    // colour.
    ASSERT_TRUE(reader->WaitFor(always_styled(Unknown(marker), kRed)))
        << "the reading client gets every round";
  }
  // The stalled client finds its stream ended once it reads what was sent before.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buffer[65536];
  // 200,000 microseconds are 0.2 s. Without this limit, recv could block past the deadline if the
  // engine had kept the connection open.
  const timeval wait{0, 200'000};
  ASSERT_EQ(::setsockopt(stalled->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Only 0 means the end of the stream. A positive count is output sent before the drop and -1
    // can be a time-out; both lead to another try.
    ended = ::recv(stalled->get(), buffer, sizeof buffer, 0) == 0;
  }
  EXPECT_TRUE(ended) << "the engine dropped the client that never read";
  EXPECT_TRUE(DaemonRunning());
}

TEST_F(ConsoleDaemonTest, QuitStopsTheDaemonAndLeavesTheRestOfItsBatch) {
  StartDaemonAndWaitForSocket();
  auto client = Attach();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitFor("show quorvel devices"));
  // One call carries two lines, so "config" arrives together with "quit". If the engine ran it,
  // the log would hold "Loaded Configuration".
  ASSERT_TRUE(client->session.send_line("quit\r\nconfig"));
  EXPECT_TRUE(WaitForDaemonExit());
  EXPECT_FALSE(fs::exists(socket_)) << "the socket file is removed";
  ASSERT_TRUE(client->WaitFor(LogMessage::warning(kDisconnectedWarning)));
  EXPECT_FALSE(client->session.connected());
  // Read after the engine has exited, so no later write can add the line whose absence is checked.
  const std::string log = DaemonLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] quit\n)"))) << "CR LF ends a line\n" << log;
  EXPECT_EQ(log.find("Loaded Configuration"), std::string::npos) << log;
}

TEST_F(ConsoleDaemonTest, TerminationSignalsShutDownLikeQuit) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // The second round uses the same folder, so the first engine has to have removed its socket: a
    // leftover file would end this wait too early.
    StartDaemonAndWaitForSocket();
    auto client = Attach();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("show quorvel devices"));
    auto console = OpenConsole();
    ASSERT_TRUE(console);
    ASSERT_TRUE(console->WaitForRowCount(kPortTableTitle, 1));
    Signal(signal);
    EXPECT_TRUE(WaitForDaemonExit());
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_TRUE(client->WaitFor(LogMessage::warning(kDisconnectedWarning)));
    // The attached console stays open, saying why, until its user leaves.
    ASSERT_TRUE(console->WaitForText(kDisconnectedWarning));
    // Typing a command with the engine gone must not upset the console; Ctrl+D then still closes
    // it normally.
    console->Type("help\r");
    console->Type("\x04");
    EXPECT_EQ(console->WaitForExit(), 0);
    console->ExpectTerminalRestored();
  }
}

TEST_F(ConsoleDaemonTest, StatusAndQuitCountOnlyTheEngineAndConsolesEndCleanlyWhenSignalled) {
  StartDaemonAndWaitForSocket();
  auto first = OpenConsole();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForRowCount(kPortTableTitle, 1));
  auto second = OpenConsole();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitForRowCount(kPortTableTitle, 1));

  auto status = host_->run(kQuorvel, {"--status"});
  ASSERT_TRUE(status);
  // Both consoles are processes named quorvel as well, yet only the engine's PID may be listed.
  EXPECT_EQ(status->standard_output, "Quorvel is running. Active PID(s): " + pid_ + "\n");
  EXPECT_EQ(status->exit_status, 0);
  auto quit = host_->run(kQuorvel, {"--quit"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->standard_output, "Found PID(s): " + pid_ + "\nStopped: " + pid_ + "\n");
  EXPECT_TRUE(WaitForDaemonExit());

  // The consoles outlive the engine, each saying why it went quiet.
  for (Console* console : {&*first, &*second}) {
    SCOPED_TRACE(console == &*first ? "first" : "second");
    ASSERT_TRUE(console->WaitForText(kDisconnectedWarning));
  }
  status = host_->run(kQuorvel, {"--status"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->standard_output, "Nothing running.\n") << "two consoles run, no engine";
  EXPECT_EQ(status->exit_status, 1);

  // Killed, or their windows closed: each restores its terminal on the way out.
  const struct {
    Console* console;
    const char* oldest_or_newest;
    const char* signal;
  } endings[] = {{&*first, "-o", "-TERM"}, {&*second, "-n", "-HUP"}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.signal);
    // The engine has gone, so the oldest process of this name is the first console. After that one
    // ends, the second is the only one left for "-n" to find.
    auto console_pid = host_->run("pgrep", {ending.oldest_or_newest, "-x", "quorvel"});
    ASSERT_TRUE(console_pid && console_pid->exit_status == 0);
    std::string pid = console_pid->standard_output;
    // Cuts the trailing line break: in "123\n" the last other character is at 2, so everything
    // from 3 on is erased.
    pid.erase(pid.find_last_not_of('\n') + 1);
    auto sent = host_->run("kill", {ending.signal, pid});
    ASSERT_TRUE(sent && sent->exit_status == 0);
    // Status 0 shows that the console handled the signal and left by itself. Its exit also has to
    // come before the check of the terminal.
    EXPECT_EQ(ending.console->WaitForExit(), 0);
    ending.console->ExpectTerminalRestored();
  }
}

TEST_F(ConsoleDaemonTest, WithoutItsSocketTheDaemonRunsOnAndSaysWhy) {
  fs::create_directory(folder_ / "elsewhere");
  // The link points to a real folder, and the engine still has to refuse it as "not a folder".
  fs::create_directory_symlink(folder_ / "elsewhere", folder_ / ".quorvel");
  // The plain start is used here because no socket will appear to wait for.
  StartDaemon();
  const std::string log = WaitForLog("--attach disabled");
  EXPECT_NE(log.find("Console socket unavailable (" + (folder_ / ".quorvel").string() +
                     " is not a folder): --attach disabled.\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(AttachSession::connect(socket_));
  EXPECT_TRUE(DaemonRunning());
  Signal(SIGTERM);
  EXPECT_TRUE(WaitForDaemonExit());
}

TEST_F(ConsoleDaemonTest, AttachingWithNoEngineSaysSoAndLeavesTheTerminalAlone) {
  auto console = OpenConsole();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->WaitForExit(), 0);
  // Comparing the whole transcript also rules out a switch to the alternate screen. That is why
  // the terminal mode is checked directly below, not with ExpectTerminalRestored, which expects
  // the closing sequence.
  EXPECT_EQ(console->Transcript(), "\x1b[31mQuorvel is not running (no console socket at " +
                                       socket_ +
                                       ").\x1b[0m\r\nStart Quorvel (from the tray), then open "
                                       "the console again.\r\n");
  const termios mode = console->Mode();
  EXPECT_TRUE(mode.c_lflag & ICANON);
  EXPECT_TRUE(mode.c_lflag & ECHO);
}

}  // namespace
}  // namespace quorvel
