// The engine's full-screen console, run in a pseudo-terminal as a user runs it in a
// terminal window, each test on a fresh simulated machine of its own (the engine holds
// 127.0.0.1:21928 there, not here) and in a folder of its own that holds its
// "quorvel.ini" and serves as its home.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/sample_config.hpp"
#include "harness/isolated_host.hpp"
#include "harness/pty_session.hpp"
#include "harness/terminal_screen.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::IsolatedHost;
using testing_support::PtySession;
using testing_support::TerminalScreen;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
constexpr int kColumns = 80;
constexpr int kRows = 24;  // 23 rows of log and the input row
constexpr int kInputRow = kRows - 1;

constexpr std::string_view kSetUp =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view kRestore =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
constexpr std::string_view kPageUp = "\x1b[5~";
constexpr std::string_view kPageDown = "\x1b[6~";
constexpr const char* kReady = "Quorvel ready. Type 'help' for available commands.";

// One port that opens nothing: the start-up runs whole on a machine without MIDI system.
constexpr const char* kQuietConfig = "[spare]\nmode = off\nnetwork = auto\n";

std::string Unknown(const std::string& command) {
  return "Unknown command: '" + command + "'. Type 'help' for available commands.";
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    auto host = IsolatedHost::create({kQuorvel});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));
    // Outside /tmp, which the simulated machine has a private one of.
    std::string pattern = "/var/tmp/quorvel-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }

  void TearDown() override {
    session_.reset();
    if (!folder_.empty()) {
      fs::remove_all(folder_);
    }
  }

  void WriteConfig(const std::string& text) { std::ofstream(folder_ / "quorvel.ini") << text; }
  std::string ReadConfig() const {
    std::ifstream file(folder_ / "quorvel.ini");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Starts the engine in the folder, as "quorvel" typed there.
  void StartEngine() {
    std::vector<std::string> command = host_->enter_prefix();
    command.insert(command.end(),
                   {"env", "-C", folder_.string(), "HOME=" + folder_.string(), kQuorvel});
    auto session = PtySession::start(command, kColumns, kRows);
    ASSERT_TRUE(session) << session.error().text;
    session_.emplace(std::move(*session));
  }

  // A running console whose view was cleared after the start-up.
  void StartClearedConsole() {
    WriteConfig(kQuietConfig);
    StartEngine();
    ASSERT_TRUE(WaitForText(kReady));
    Type("clear\r");
    ASSERT_TRUE(WaitForRow(0, ""));
  }

  void Type(std::string_view bytes) { ASSERT_TRUE(session_->send(bytes)); }

  // Reads until row `y` of the screen shows `text` (or, with `prefix`, starts with it).
  bool WaitForRow(int y, std::string_view text, bool prefix = false) {
    const bool shown = session_->read_until(
        [&](const std::string& transcript) {
          const std::string row = Screen(transcript).row(y);
          return prefix ? row.starts_with(text) : row == text;
        },
        10s);
    EXPECT_TRUE(shown) << "row " << y << " never showed \"" << text << "\"; it shows \"" << Row(y)
                       << "\"";
    return shown;
  }
  // Reads until the screen shows `text` somewhere.
  bool WaitForText(std::string_view text) {
    return session_->read_until(
        [&](const std::string& transcript) {
          const TerminalScreen screen = Screen(transcript);
          for (int y = 0; y < kRows; ++y) {
            if (screen.row(y).find(text) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        10s);
  }
  std::string Row(int y) const { return Screen(session_->transcript()).row(y); }
  static TerminalScreen Screen(std::string_view transcript) {
    TerminalScreen screen(kColumns, kRows);
    screen.feed(transcript);
    return screen;
  }
  termios Mode() const { return session_->mode().value(); }

  // The terminal as a user finds it after the program ended.
  void ExpectTerminalRestored() {
    const std::string& transcript = session_->transcript();
    EXPECT_TRUE(transcript.ends_with(kRestore))
        << testing::PrintToString(transcript.substr(transcript.size() - 80));
    const TerminalScreen screen = Screen(transcript);
    EXPECT_FALSE(screen.alternate_screen());
    for (const int mouse_mode : {1000, 1002, 1003, 1015, 1006}) {
      EXPECT_FALSE(screen.mode(mouse_mode)) << mouse_mode;
    }
    EXPECT_TRUE(screen.cursor_visible());
    const termios mode = Mode();
    EXPECT_TRUE(mode.c_lflag & ICANON) << "cooked mode";
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ISIG);
  }

  std::optional<IsolatedHost> host_;
  fs::path folder_;
  std::optional<PtySession> session_;
};

TEST_F(ConsoleTest, SetsUpTheTerminalRunsCommandsAndRestoresItOnQuit) {
  WriteConfig(kQuietConfig);
  StartEngine();
  ASSERT_TRUE(WaitForText(kReady));
  EXPECT_TRUE(session_->transcript().starts_with(kSetUp))
      << testing::PrintToString(session_->transcript().substr(0, 80));
  const TerminalScreen screen = Screen(session_->transcript());
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_TRUE(screen.mode(1006));
  EXPECT_FALSE(screen.cursor_visible());
  EXPECT_FALSE(Mode().c_lflag & (ICANON | ECHO)) << "raw mode";

  Type("clear\r");
  ASSERT_TRUE(WaitForRow(0, "")) << "the start-up's lines and the echo are gone";
  Type("hello w\x7fworld");
  EXPECT_TRUE(WaitForRow(kInputRow, "Quorvel > hello world"));
  Type("\r");
  EXPECT_TRUE(WaitForRow(0, "Quorvel > hello world")) << "echoed as a command line";
  EXPECT_TRUE(WaitForRow(1, Unknown("hello world"))) << "run by the command interpreter";
  EXPECT_TRUE(WaitForRow(kInputRow, "Quorvel >"));
  Type("   \r");
  Type("config\r");
  ASSERT_TRUE(WaitForRow(3, "Quorvel > config")) << "a blank line leaves no trace";
  EXPECT_TRUE(WaitForRow(4, "Loaded Configuration:"));

  Type("  quit  \r");
  EXPECT_EQ(session_->wait_for_exit(10s), 0);
  ExpectTerminalRestored();
}

TEST_F(ConsoleTest, ASmallerWindowIsRedrawnWhole) {
  StartClearedConsole();
  Type("a rather long command that is cut\r");
  ASSERT_TRUE(WaitForRow(1, "Unknown command: 'a rather long command", true));
  Type("abc");
  ASSERT_TRUE(WaitForRow(kInputRow, "Quorvel > abc"));
  ASSERT_TRUE(session_->resize(40, 10));
  // The input row moves up to the new last row; the old one is wiped.
  ASSERT_TRUE(WaitForRow(9, "Quorvel > abc"));
  EXPECT_EQ(Row(kInputRow), "");
  EXPECT_EQ(Row(0), "Quorvel > a rather long command that is") << "cut at the new right edge";
}

TEST_F(ConsoleTest, PageUpShowsTheLabelAndCtrlCQuits) {
  StartClearedConsole();
  for (int i = 1; i <= 30; ++i) {
    Type("line " + std::to_string(i) + "\r");
  }
  // 90 lines: for each command its echo, its answer and the empty line after it.
  ASSERT_TRUE(WaitForRow(kInputRow - 3, "Quorvel > line 30"));
  Type(kPageUp);
  ASSERT_TRUE(WaitForText("lines above"));
  // Lines 58 to 80 of 90; the label box is the right 50 columns of the top row.
  EXPECT_EQ(Row(0), "Quorvel > line 20" + std::string(13, ' ') +
                        " \u2191 57 lines above \u2014 PgDn to scroll down");
  EXPECT_EQ(Row(1), Unknown("line 20"));
  EXPECT_EQ(Row(kInputRow - 2), "Quorvel > line 27");
  Type(kPageDown);
  ASSERT_TRUE(WaitForRow(kInputRow - 3, "Quorvel > line 30"));
  EXPECT_EQ(Row(0).find("lines above"), std::string::npos);

  Type("\x03");
  EXPECT_EQ(session_->wait_for_exit(10s), 0);
  ExpectTerminalRestored();
}

TEST_F(ConsoleTest, The2001stLineDropsTheOldest1000) {
  StartClearedConsole();
  // 666 commands of three lines each: 1998 lines, all kept.
  std::string typed;
  for (int i = 1; i <= 666; ++i) {
    typed += "c" + std::to_string(i) + "\r";
  }
  Type(typed);
  ASSERT_TRUE(WaitForRow(kInputRow - 3, "Quorvel > c666"));
  const auto page_up = [](int times) {
    std::string keys;
    for (int i = 0; i < times; ++i) {
      keys += kPageUp;
    }
    return keys;
  };
  Type(page_up(198));  // 1998 lines - 23 rows: 1975 is the top
  ASSERT_TRUE(WaitForRow(1, Unknown("c1")));
  EXPECT_NE(Row(0).find("\u2191 0 lines above"), std::string::npos) << Row(0);

  // Three more lines: the 2001st removes the oldest 1000, leaving 1001, the first of
  // them the answer to c334.
  Type("c667\r");
  ASSERT_TRUE(WaitForRow(kInputRow - 3, "Quorvel > c667"));
  Type(page_up(98));  // 1001 - 23: 978 is the top
  ASSERT_TRUE(WaitForRow(2, "Quorvel > c335"));
  // Stored 980; one Page Down leaves 970, 8 lines short of the top.
  Type(kPageDown);
  ASSERT_TRUE(WaitForRow(3, "Quorvel > c338"));
  EXPECT_NE(Row(0).find("\u2191 8 lines above"), std::string::npos) << Row(0);

  ASSERT_TRUE(host_->run("pkill", {"-TERM", "-x", "quorvel"}));
  EXPECT_EQ(session_->wait_for_exit(10s), 0) << "SIGTERM ends the console like quit";
  ExpectTerminalRestored();
}

// What a user finds when the engine cannot start: the messages on the terminal as it
// was, and nothing of the full-screen console.
TEST_F(ConsoleTest, AConfigurationWithErrorsEndsTheEngineBeforeTheTerminalIsTouched) {
  WriteConfig("[keys]\nmode = rx\nloopback = on\nnetwork = auto\n");
  StartEngine();
  EXPECT_EQ(session_->wait_for_exit(10s), 1);
  const std::string& transcript = session_->transcript();
  EXPECT_EQ(transcript.find(kSetUp), std::string::npos);
  EXPECT_NE(transcript.find("\r\n\x1b[31mConfig error: port 'keys': loopback=on is not valid "
                            "for mode=rx (loopback requires a transmitting port: tx or "
                            "bidir)\x1b[0m\r\n"),
            std::string::npos)
      << testing::PrintToString(transcript);
  EXPECT_TRUE(transcript.ends_with("\r\n\x1b[31mFix quorvel.ini and restart.\x1b[0m\r\n\r\n"))
      << testing::PrintToString(transcript);
  EXPECT_TRUE(Mode().c_lflag & ICANON) << "the terminal mode is untouched";
}

TEST_F(ConsoleTest, AMissingConfigurationIsWrittenAsTheSampleAndTheEngineEnds) {
  StartEngine();
  EXPECT_EQ(session_->wait_for_exit(10s), 0);
  EXPECT_EQ(session_->transcript(),
            "quorvel.ini not found. Creating sample configuration...\r\n"
            "Sample quorvel.ini created. Please edit it and restart.\r\n");
  EXPECT_EQ(ReadConfig(), kSampleConfig);
  EXPECT_TRUE(Mode().c_lflag & ICANON);
}

}  // namespace
}  // namespace quorvel
