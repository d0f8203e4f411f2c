/*
 * Cuts the bytes of a descriptor into lines. next() searches the unread part of buffer_, from
 * begin_ to end_, and collects pieces in partial_ until a line feed turns up; refill() runs only
 * when the buffer is used up, and finish() trims and checks the result. Once ended_ is set, later
 * calls return nullopt without touching the descriptor.
 */
#include "ipc/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/text.hpp"

namespace quorvel {

std::optional<std::string> LineReader::next() {
  while (!ended_) {
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto line_feed = std::find(first, last, '\n');
    partial_.append(first, line_feed);
    if (line_feed != last) {
      // Points past the line feed: with "help\nshow\n" buffered, begin_ becomes 5 and the next
      // call finds "show" without a read.
      begin_ = static_cast<std::size_t>(line_feed - buffer_.begin()) + 1;
      std::string line;
      line.swap(partial_);
      return finish(std::move(line));
    }
    // The unread bytes are all in partial_ by now, so refill() may overwrite the buffer from its
    // start.
    begin_ = end_ = 0;
    if (!refill()) {
      ended_ = true;
      if (!partial_.empty()) {
        std::string line;
        line.swap(partial_);
        return finish(std::move(line));
      }
    }
  }
  return std::nullopt;
}

bool LineReader::refill() {
  for (;;) {
    pollfd watched[2] = {{connection_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const nfds_t count = stop_ >= 0 ? 2 : 1;
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // Checked before the connection, so a stop wins even when bytes are waiting. Testing for any
    // event also catches the hang-up reported when a pipe's writing end is closed.
    if (count == 2 && watched[1].revents != 0) {
      partial_.clear();  // stopped: an unfinished line is not a line
      stopped_ = true;
      return false;
    }
    const ssize_t got = ::read(connection_, buffer_.data(), buffer_.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<std::string> LineReader::finish(std::string line) {
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // Checks the whole line, so a character whose bytes arrived in two reads is already joined.
  if (!is_valid_utf8(line)) {
    ended_ = true;
    return std::nullopt;
  }
  return line;
}

}  // namespace quorvel
