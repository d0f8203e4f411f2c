#pragma once
// LineReader: the text lines of a console connection, in either direction. Lines end
// in LF; a CR right before the LF is not part of the line; a line may be of any length.
// A line that is not valid UTF-8 ends the stream, as a read error does.
//
// One reader per connection, used by one thread. A stop descriptor, when given, ends
// the wait for more bytes as soon as it becomes readable, so the owner of the thread can
// end it without closing the connection under it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvel {

class LineReader {
 public:
  explicit LineReader(int connection, int stop = -1) : connection_(connection), stop_(stop) {}

  // The next line; nullopt at the end of the stream, on a read error, on text that is
  // not UTF-8, or once stopped. A last line without LF still counts.
  std::optional<std::string> next();

  // True when the end came from the stop descriptor rather than from the connection.
  bool stopped() const { return stopped_; }

 private:
  // Waits for bytes; false at the end.
  bool refill();
  std::optional<std::string> finish(std::string line);

  int connection_;
  int stop_;
  bool ended_ = false;
  bool stopped_ = false;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string partial_;
};

}  // namespace quorvel
