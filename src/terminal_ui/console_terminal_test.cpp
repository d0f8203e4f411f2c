// The console's terminal set-up and restore on a real pseudo-terminal.

#include "terminal_ui/console_terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace quorvel {
namespace {

// Opens a fresh pseudo-terminal for each test. The slave end serves as the program's terminal;
// Written reads what arrives at the master end, and Mode asks the slave for its current settings.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    int master = -1;
    int slave = -1;
    // Rows come before columns here.
    winsize size{24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    master_ = UniqueFd(master);
    slave_ = UniqueFd(slave);
  }

  // Everything the program side wrote so far.
  std::string Written() {
    std::string out;
    char buffer[4096];
    pollfd entry{master_.get(), POLLIN, 0};
    // Reading consumes the bytes, so a call returns only what came since the previous one. It ends
    // once 50 ms pass with nothing new.
    while (::poll(&entry, 1, 50) > 0) {
      const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  termios Mode() {
    termios mode{};
    ::tcgetattr(slave_.get(), &mode);
    return mode;
  }

  UniqueFd master_;
  UniqueFd slave_;
};

TEST_F(PtyTest, SetUpAndRestoreWriteTheExactSequencesAndSwitchTheMode) {
  ASSERT_TRUE(Mode().c_lflag & ICANON);
  auto console = setup_terminal(slave_.get(), slave_.get());
  ASSERT_TRUE(console) << console.error().text;
  EXPECT_EQ(Written(), "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h");
  // With ISIG off, Ctrl+C arrives as input instead of raising a signal, which is what lets the key
  // map see it.
  EXPECT_FALSE(Mode().c_lflag & (ICANON | ECHO | ISIG));

  auto channel = make_bounded_channel<LogMessage>(4);
  channel.sender.send(LogMessage::plain("hello"));
  TuiState state(std::move(channel.receiver));
  state.drain_log();
  ASSERT_TRUE(console->draw(state));
  const std::string frame = Written();
  EXPECT_TRUE(frame.starts_with("\x1b[?25l")) << "the cursor is hidden while the UI runs";
  EXPECT_NE(frame.find("hello"), std::string::npos);
  // draw passes state_changed as true, so the frame is rendered again and the empty output comes
  // from comparing frames, not from the early return.
  ASSERT_TRUE(console->draw(state));
  EXPECT_EQ(Written(), "") << "an unchanged frame writes nothing";

  ASSERT_TRUE(restore_terminal(*console));
  EXPECT_EQ(Written(),
            "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h");
  EXPECT_TRUE(Mode().c_lflag & ICANON);
  EXPECT_TRUE(Mode().c_lflag & ECHO);
}

TEST_F(PtyTest, SetUpFailsOnSomethingThatIsNotATerminal) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  EXPECT_FALSE(setup_terminal(read_end.get(), write_end.get()));
}

TEST_F(PtyTest, TheSavedModeComesBackEvenWhenRestoreIsNeverCalled) {
  {
    auto console = setup_terminal(slave_.get(), slave_.get());
    ASSERT_TRUE(console);
    // Raw mode must survive the move of the terminal into the returned console.
    EXPECT_FALSE(Mode().c_lflag & ICANON);
  }
  // The console was destroyed at the closing brace, and that alone must bring line mode back.
  EXPECT_TRUE(Mode().c_lflag & ICANON);
}

}  // namespace
}  // namespace quorvel
