// The engine's full-screen console, run in a pseudo-terminal as a user runs it in a
// terminal window, each test on a fresh simulated machine of its own (the engine holds
// 127.0.0.1:21928 there, not here).

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

#include "harness/isolated_host.hpp"
#include "harness/pty_session.hpp"
#include "harness/terminal_screen.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::IsolatedHost;
using testing_support::PtySession;
using testing_support::TerminalScreen;

constexpr const char* kQuorvel = QUORVEL_BINARY;
constexpr int kColumns = 80;
constexpr int kRows = 24;  // 23 rows of log and the input row
constexpr int kInputRow = kRows - 1;

constexpr std::string_view kSetUp =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view kRestore =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
constexpr std::string_view kPageUp = "\x1b[5~";
constexpr std::string_view kPageDown = "\x1b[6~";

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    auto host = IsolatedHost::create({kQuorvel});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));
    std::vector<std::string> command = host_->enter_prefix();
    command.emplace_back(kQuorvel);
    auto session = PtySession::start(command, kColumns, kRows);
    ASSERT_TRUE(session) << session.error().text;
    session_.emplace(std::move(*session));
    ASSERT_TRUE(WaitForRow(0, "Quorvel 1.7.0 running", true));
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
  std::optional<PtySession> session_;
};

TEST_F(ConsoleTest, SetsUpTheTerminalEchoesTypingAndRestoresItOnQuit) {
  EXPECT_TRUE(session_->transcript().starts_with(kSetUp))
      << testing::PrintToString(session_->transcript().substr(0, 80));
  const TerminalScreen screen = Screen(session_->transcript());
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_TRUE(screen.mode(1006));
  EXPECT_FALSE(screen.cursor_visible());
  EXPECT_FALSE(Mode().c_lflag & (ICANON | ECHO)) << "raw mode";

  Type("hello w\x7fworld");
  EXPECT_TRUE(WaitForRow(kInputRow, "Quorvel > hello world"));
  Type("\r");
  EXPECT_TRUE(WaitForRow(1, "Quorvel > hello world")) << "echoed as a command line";
  EXPECT_TRUE(WaitForRow(kInputRow, "Quorvel >"));

  Type("  quit  \r");
  EXPECT_EQ(session_->wait_for_exit(10s), 0);
  ExpectTerminalRestored();
}

TEST_F(ConsoleTest, ASmallerWindowIsRedrawnWhole) {
  Type("abc");
  ASSERT_TRUE(WaitForRow(kInputRow, "Quorvel > abc"));
  ASSERT_TRUE(session_->resize(40, 10));
  // The input row moves up to the new last row; the old one is wiped.
  ASSERT_TRUE(WaitForRow(9, "Quorvel > abc"));
  EXPECT_EQ(Row(kInputRow), "");
  EXPECT_TRUE(Row(0).starts_with("Quorvel 1.7.0 running")) << Row(0);
  EXPECT_LE(Row(0).size(), 40U) << "cut at the new right edge";
}

TEST_F(ConsoleTest, PageUpShowsTheLabelAndCtrlCQuits) {
  for (int i = 1; i <= 30; ++i) {
    Type("line " + std::to_string(i) + "\r");
  }
  // 61 lines: the banner, then each echo and the empty line after it.
  ASSERT_TRUE(WaitForRow(kInputRow - 2, "Quorvel > line 30"));
  Type(kPageUp);
  ASSERT_TRUE(WaitForText("lines above"));
  // Lines 29 to 51 of 61; the label box is the right 50 columns of the top row.
  EXPECT_EQ(Row(0), std::string(30, ' ') + " \u2191 28 lines above \u2014 PgDn to scroll down");
  EXPECT_EQ(Row(1), "Quorvel > line 15");
  EXPECT_EQ(Row(kInputRow - 2), "Quorvel > line 25");
  Type(kPageDown);
  ASSERT_TRUE(WaitForRow(kInputRow - 2, "Quorvel > line 30"));
  EXPECT_EQ(Row(0).find("lines above"), std::string::npos);

  Type("\x03");
  EXPECT_EQ(session_->wait_for_exit(10s), 0);
  ExpectTerminalRestored();
}

TEST_F(ConsoleTest, The2001stLineDropsTheOldest1000) {
  // The banner and 999 commands with their empty lines: 1999 lines, all kept.
  std::string typed;
  for (int i = 1; i <= 999; ++i) {
    typed += "c" + std::to_string(i) + "\r";
  }
  Type(typed);
  ASSERT_TRUE(WaitForRow(kInputRow - 2, "Quorvel > c999"));
  const auto page_up = [](int times) {
    std::string keys;
    for (int i = 0; i < times; ++i) {
      keys += kPageUp;
    }
    return keys;
  };
  Type(page_up(198));  // 1999 lines - 23 rows: 1976 is the top
  ASSERT_TRUE(WaitForRow(1, "Quorvel > c1"));
  EXPECT_NE(Row(0).find("\u2191 0 lines above"), std::string::npos) << Row(0);

  // Two more lines: the 2001st removes the oldest 1000, leaving 1001, the first of them
  // the empty line after c500.
  Type("c1000\r");
  ASSERT_TRUE(WaitForRow(kInputRow - 2, "Quorvel > c1000"));
  Type(page_up(98));  // 1001 - 23: 978 is the top
  ASSERT_TRUE(WaitForRow(1, "Quorvel > c501"));
  // Stored 980; one Page Down leaves 970, 8 lines short of the top.
  Type(kPageDown);
  ASSERT_TRUE(WaitForRow(1, "Quorvel > c505"));
  EXPECT_NE(Row(0).find("\u2191 8 lines above"), std::string::npos) << Row(0);

  ASSERT_TRUE(host_->run("pkill", {"-TERM", "-x", "quorvel"}));
  EXPECT_EQ(session_->wait_for_exit(10s), 0) << "SIGTERM ends the console like quit";
  ExpectTerminalRestored();
}

}  // namespace
}  // namespace quorvel
