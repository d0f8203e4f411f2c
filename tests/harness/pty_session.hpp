#pragma once
// PtySession: a program running in a pseudo-terminal of its own, as a user would run it
// in a terminal window. The test types bytes, reads everything the program wrote (kept
// whole, so exact escape sequences can be checked) and looks at the terminal's mode.
//
// The child is ended (SIGKILL) and reaped when the session is dropped. Used by one thread.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::testing_support {

class PtySession {
 public:
  // Starts the program (looked up in PATH) on a new terminal of the given size, with
  // TERM set to "xterm-256color".
  static Result<PtySession> start(const std::vector<std::string>& command, int columns, int rows);

  PtySession(PtySession&& other) noexcept;
  PtySession& operator=(PtySession&&) = delete;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession();

  // Types the bytes, as keys or a paste would arrive.
  Status send(std::string_view bytes);

  // Gives the terminal a new size, as a user resizing the window does.
  Status resize(int columns, int rows);

  // Reads output until `done` holds for everything read so far, the program closes the
  // terminal, or `timeout` passes; returns whether `done` held.
  bool read_until(const std::function<bool(const std::string& transcript)>& done,
                  std::chrono::milliseconds timeout);
  // Reads until the program has closed the terminal and ended; its exit status (-1 when a
  // signal ended it), or nullopt on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Everything the program wrote, from the start.
  const std::string& transcript() const { return transcript_; }

  // The terminal's current mode as the program left it.
  Result<termios> mode() const;

 private:
  PtySession(pid_t child, UniqueFd master) : child_(child), master_(std::move(master)) {}
  enum class ReadOutcome { kRead, kQuiet, kClosed };
  // Reads what arrives within `timeout`.
  ReadOutcome read_some(std::chrono::milliseconds timeout);

  pid_t child_ = -1;
  UniqueFd master_;
  std::string transcript_;
  bool closed_ = false;
};

}  // namespace quorvel::testing_support
