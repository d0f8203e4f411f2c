// Lines of a console connection: where they end, how long they may be, and what ends
// the stream.

#include "ipc/line_reader.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace quorvel {
namespace {

// One stream and the lines expected from it before next() first returns nullopt.
struct ReadCase {
  const char* name;
  std::string sent;
  std::vector<std::string> lines;
};

// Sends the text through a socket pair and collects what the reader makes of it. Writing happens
// on a second thread because a long text may not fit the socket's buffer, and the write would then
// block until someone reads. The lambda owns the writing end, so the end of the thread closes it
// and the reader sees the end of the stream.
std::vector<std::string> ReadAll(const std::string& sent) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  UniqueFd reading(ends[0]);
  std::thread writer([fd = UniqueFd(ends[1]), sent]() {
    EXPECT_EQ(::write(fd.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  });
  std::vector<std::string> lines;
  LineReader reader(reading.get());
  while (auto line = reader.next()) {
    lines.push_back(*line);
  }
  writer.join();
  return lines;
}

TEST(LineReaderTest, SplitsTheStreamIntoLines) {
  // With a buffer of 8192 bytes this takes at least 13 reads, so the line must be pieced together
  // across refills.
  const std::string long_line(100'000, 'x');  // far beyond one buffer
  const ReadCase cases[] = {
      {"LF ends a line", "help\nshow\n", {"help", "show"}},
      {"CR before LF is dropped", "help\r\n", {"help"}},
      {"only the CR right before LF", "a\rb\r\r\n", {"a\rb\r"}},
      {"blank lines stay", "\n  \n", {"", "  "}},
      {"white space is kept", "  help  \n", {"  help  "}},
      {"a last line without LF", "help\nquit", {"help", "quit"}},
      {"long lines", long_line + "\nnext\n", {long_line, "next"}},
      {"invalid UTF-8 ends the stream", "ok\nbad\xff\nnever\n", {"ok"}},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x80\x94\n", {"caf\xc3\xa9 \xe2\x80\x94"}},
  };
  // In the invalid UTF-8 case "never" must stay unread although it follows a line feed: the reader
  // has ended, not just skipped a line.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.sent), c.lines);
  }
}

TEST(LineReaderTest, TheStopDescriptorEndsAWaitWithoutClosingTheConnection) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  UniqueFd reading(ends[0]);
  // Stays open to the end of the test, so the second nullopt cannot come from the connection
  // closing.
  UniqueFd writing(ends[1]);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  UniqueFd stop_read(stop[0]);
  UniqueFd stop_write(stop[1]);
  // Six bytes for "first" with its LF and ten for "unfinished", which therefore waits in the
  // reader without an LF.
  ASSERT_EQ(::write(writing.get(), "first\nunfinished", 16), 16);
  LineReader reader(reading.get(), stop_read.get());
  EXPECT_EQ(reader.next(), "first");
  // No byte is written to the pipe: closing its writing end is enough to wake the poll. The result
  // is the same whether this happens before or during the wait.
  std::thread stopper([&] { stop_write.reset(); });
  EXPECT_EQ(reader.next(), std::nullopt) << "an unfinished line is dropped when stopped";
  EXPECT_TRUE(reader.stopped());
  stopper.join();
}

}  // namespace
}  // namespace quorvel
