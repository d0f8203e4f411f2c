#pragma once
// The controlling terminal: raw mode, output, size and input, on two descriptors
// (standard input and output by default). Writes go straight to the descriptor, so
// nothing waits in a buffer.
//
// Leaving raw mode is explicit (leave_raw_mode) so the caller sees its error; the
// destructor restores the saved mode as a last resort when the caller could not, for
// example on an error path. Move-only; used by one thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

#include "base/result.hpp"

namespace quorvel::tui {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

class Terminal {
 public:
  explicit Terminal(int input_fd = 0, int output_fd = 1) : input_(input_fd), output_(output_fd) {}
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Saves the current mode and switches the input to raw mode (no echo, no line
  // editing, no signals from keys, no output processing).
  Status enter_raw_mode();
  // Puts back the mode saved by enter_raw_mode.
  Status leave_raw_mode();
  bool raw() const { return saved_.has_value(); }

  // Writes all of `bytes`.
  Status write(std::string_view bytes);

  // The window size in cells.
  Result<TerminalSize> size() const;

  // Waits up to `timeout` (zero: just looks) for input; true when some is there.
  Result<bool> wait_for_input(std::chrono::milliseconds timeout) const;
  // Reads what input is there (call after wait_for_input said true); empty at end of input.
  Result<std::string> read_input();

 private:
  int input_;
  int output_;
  std::optional<termios> saved_;  // the mode before raw mode, while raw
};

}  // namespace quorvel::tui
