/*
 * Checks the router on its two paths, printing without a sender and queueing with one, then the
 * two text functions behind the daemon's log file. Each router test makes its own LogRouter, so no
 * sender leaks from one test into another or into the process-wide router. Printed output is
 * captured from standard output and compared byte for byte.
 */
#include "console_log/console_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

namespace quorvel {
namespace {

TEST(LogRouter, PrintsToStandardOutputBeforeASenderIsInstalled) {
  LogRouter router;
  testing::internal::CaptureStdout();
  router.send(LogMessage::error("\x1b[31mred\x1b[0m line"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[31mred\x1b[0m line\n")
      << "escape sequences stay, the kind is ignored";
}

// A rejected sequence loses only its ESC, so "[2J" stays visible as text. U+009B is two bytes in
// UTF-8 yet yields one replacement mark, because the text is judged by code point and not by byte.
TEST(LogRouter, BeforeASenderOnlyColourSequencesAndLineBreaksReachTheTerminalRaw) {
  const std::string r = "\uFFFD";
  const struct {
    const char* what;
    std::string text;
    std::string printed;
  } kCases[] = {
      {"colour sequences and a line break", "\x1b[38;5;208ma\x1b[0m\nb\tc",
       "\x1b[38;5;208ma\x1b[0m\nb\tc"},
      {"clear screen and cursor moves", "x\x1b[2J\x1b[H", "x" + r + "[2J" + r + "[H"},
      {"window title", "\x1b]0;pwned\x07", r + "]0;pwned" + r},
      {"carriage return and a lone ESC", "ab\rc\x1b", "ab" + r + "c" + r},
      {"C1 CSI, next line, a separator", "\u009B2J\u0085\u2028", r + "2J" + r + r},
      {"invalid UTF-8", "\xff", r},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LogRouter router;
    testing::internal::CaptureStdout();
    router.send(LogMessage::plain(c.text));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed + "\n");
  }
}

TEST(LogRouter, DeliversInOrderOnceInstalled) {
  LogRouter router;
  auto [tx, rx] = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  router.set_sender(std::move(tx));
  router.send(LogMessage::plain("one"));
  router.send(LogMessage::command("two"));
  // The defaulted operator== compares the kind as well as the text, so this also proves that the
  // kind survives the channel.
  EXPECT_EQ(rx.try_recv(), LogMessage::plain("one"));
  EXPECT_EQ(rx.try_recv(), LogMessage::command("two"));
}

TEST(LogRouter, KeepsTheFirst4096AndDropsTheRestWithoutWaiting) {
  LogRouter router;
  auto [tx, rx] = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  router.set_sender(std::move(tx));
  const auto start = std::chrono::steady_clock::now();
  // Nothing receives during this loop, so a send that waited for room would hang here. Messages 0
  // to 4095 fill the channel and the other 5904 are dropped.
  for (int i = 0; i < 10000; ++i) {
    router.send(LogMessage::plain(std::to_string(i)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // An ASSERT, because the next line dereferences the received optional, which would be empty if
  // nothing had been queued.
  ASSERT_EQ(rx.size(), 4096U);
  EXPECT_EQ(rx.try_recv()->text, "0");
  std::optional<LogMessage> last;
  // "0" is already taken, so this drains the remaining 4095 messages and leaves the newest one
  // kept in last.
  while (auto message = rx.try_recv()) {
    last = std::move(message);
  }
  EXPECT_EQ(last->text, "4095");
}

TEST(LogRouter, DropsSilentlyOnceTheConsumerIsGone) {
  LogRouter router;
  {
    // Only the sender is moved out; the receiver dies with this block. The channel still has room
    // for four messages, so the loss below comes from the missing consumer and not from a full
    // queue.
    auto channel = make_bounded_channel<LogMessage>(4);
    router.set_sender(std::move(channel.sender));
  }
  testing::internal::CaptureStdout();
  router.send(LogMessage::plain("lost"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "not printed either";
}

TEST(LogRouter, ReplacingTheSenderRedirectsLaterLines) {
  LogRouter router;
  auto first = make_bounded_channel<LogMessage>(4);
  auto second = make_bounded_channel<LogMessage>(4);
  router.set_sender(std::move(first.sender));
  router.send(LogMessage::plain("a"));
  router.set_sender(std::move(second.sender));
  router.send(LogMessage::plain("b"));
  // A message queued before the switch can still be read after its sender is gone. It is taken out
  // first, so the closed check below runs on an empty channel.
  EXPECT_EQ(first.receiver.try_recv()->text, "a");
  EXPECT_TRUE(first.receiver.is_closed()) << "the replaced sender was dropped";
  EXPECT_EQ(second.receiver.try_recv()->text, "b");
}

TEST(StripAnsi, RemovesCsiSequencesUpToTheirFinalLetterAndEveryLoneEscape) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"\x1b[32mPort\x1b[0m \x1b[38;5;208mmidi\x1b[0m", "Port midi"},
      {"\x1b(B kept", "(B kept"},              // not a CSI: only the ESC goes
      {"text \x1b[3", "text "},                // no final letter: the rest goes
      {"end\x1b", "end"},                      // a lone ESC at the end
      {"\x1b\x1b[1mbold", "bold"},             // ESC after ESC starts a new sequence
      {"\x1b[1;2;3~tilde\x1b[Axy", "ildexy"},  // "~" is no letter: the "t" ends it
      {"caf\xC3\xA9 \x1b[0m\xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xF0\x9F\x8E\xB9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // PrintToString writes the ESC bytes in escaped form, so a failure message shows the input
    // instead of colouring the terminal.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(strip_ansi(c.input), c.expected);
  }
}

TEST(DaemonLogLine, TimeStampThenStrippedText) {
  std::tm parts{};
  parts.tm_year = 126;
  parts.tm_mon = 11;
  parts.tm_mday = 15;
  parts.tm_hour = 7;
  parts.tm_min = 5;
  parts.tm_sec = 9;
  // Lets mktime work out whether daylight saving applies. The parts are read as local time, so the
  // expected hour holds in whatever time zone the test runs.
  parts.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&parts));
  // The three spaces before "Port" are the one after the bracket and the two that stood in the
  // text.
  EXPECT_EQ(daemon_log_line("\x1b[32m  Port ready\x1b[0m  ", when), "[07:05:09]   Port ready  \n")
      << "stripped but not trimmed";
  // Only spaces and a tab remain once the colours are removed, so a line that is not empty as
  // given still counts as blank.
  EXPECT_EQ(daemon_log_line("\x1b[31m \x1b[0m \t", when), std::nullopt);
  EXPECT_EQ(daemon_log_line("", when), std::nullopt);
}

}  // namespace
}  // namespace quorvel
