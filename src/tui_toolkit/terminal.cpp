/*
 * Drives a terminal through two plain descriptors with termios, poll, read and write, and turns
 * failed system calls into error values that carry the errno text. The saved mode links the
 * raw-mode calls: it is filled when raw mode begins, emptied once the old mode is back, and
 * checked by the destructor. For input, the wait comes first, because a read on a blocking
 * descriptor with nothing to deliver would stall the caller.
 */
#include "tui_toolkit/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.hpp"

namespace quorvel::tui {
namespace {

Error io_error(const char* what, int error_number) {
  return Error{std::string(what) + ": " + errno_text(error_number)};
}

}  // namespace

// Both objects keep the same descriptors, but the saved mode moves out of the source, so only the
// new object restores the terminal.
Terminal::Terminal(Terminal&& other) noexcept
    : input_(other.input_), output_(other.output_), saved_(std::exchange(other.saved_, {})) {}

Terminal::~Terminal() {
  if (saved_) {
    (void)::tcsetattr(input_, TCSAFLUSH, &*saved_);
  }
}

Status Terminal::enter_raw_mode() {
  termios mode{};
  if (::tcgetattr(input_, &mode) != 0) {
    return io_error("cannot read the terminal mode", errno);
  }
  termios raw_mode = mode;
  ::cfmakeraw(&raw_mode);
  if (::tcsetattr(input_, TCSAFLUSH, &raw_mode) != 0) {
    return io_error("cannot switch the terminal to raw mode", errno);
  }
  // Stored only after the switch succeeded, so a failed call leaves nothing to undo.
  saved_ = mode;
  return {};
}

Status Terminal::leave_raw_mode() {
  if (!saved_) {
    return {};
  }
  // On failure the saved mode stays, so a later call or the destructor can try again.
  if (::tcsetattr(input_, TCSAFLUSH, &*saved_) != 0) {
    return io_error("cannot restore the terminal mode", errno);
  }
  saved_.reset();
  return {};
}

Status Terminal::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(output_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return io_error("cannot write to the terminal", errno);
    }
    // A write may take only part: if 4 of 10 bytes went out, the next pass sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<TerminalSize> Terminal::size() const {
  winsize window{};
  // The input is asked only when the output gives no size, for example when it is redirected to a
  // file.
  if (::ioctl(output_, TIOCGWINSZ, &window) != 0 && ::ioctl(input_, TIOCGWINSZ, &window) != 0) {
    return io_error("cannot read the terminal size", errno);
  }
  return TerminalSize{window.ws_col, window.ws_row};
}

Result<bool> Terminal::wait_for_input(std::chrono::milliseconds timeout) const {
  pollfd entry{input_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready >= 0) {
      // A hang-up counts as input: the read then reports the end.
      return ready > 0;
    }
    if (errno != EINTR) {
      return io_error("cannot poll the terminal", errno);
    }
  }
}

Result<std::string> Terminal::read_input() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(input_, buffer, sizeof buffer);
    if (got >= 0) {
      return std::string(buffer, static_cast<std::size_t>(got));
    }
    if (errno != EINTR) {
      return io_error("cannot read the terminal", errno);
    }
  }
}

}  // namespace quorvel::tui
