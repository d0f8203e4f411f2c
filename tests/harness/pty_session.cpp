/*
 * Runs a child program on a pseudo-terminal and talks to it through the master descriptor. Output
 * enters through read_some, which appends it to the transcript and notes when the terminal has
 * closed; read_until and wait_for_exit are loops around it with a deadline. A positive child id
 * means that this object still has a child to kill and reap; it becomes -1 when the session is
 * moved from or the child has been reaped.
 */
#include "harness/pty_session.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_text.hpp"

namespace quorvel::testing_support {

using Clock = std::chrono::steady_clock;

Result<PtySession> PtySession::start(const std::vector<std::string>& command, int columns,
                                     int rows) {
  if (command.empty()) {
    return Error{"no command"};
  }
  std::vector<char*> argv;
  for (const std::string& part : command) {
    argv.push_back(const_cast<char*>(part.c_str()));  // NOLINT: execvp takes char*
  }
  argv.push_back(nullptr);
  // The child's environment is made here: after fork only async-signal-safe calls may run.
  std::vector<std::string> environment = {"TERM=xterm-256color"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("TERM=")) {
      environment.emplace_back(*variable);
    }
  }
  // Pointers are taken only once the list is complete: a growing vector moves its strings, and
  // short ones keep their characters inside the object.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    return Error{"forkpty: " + errno_text(errno)};
  }
  if (child == 0) {
    // The child: a fresh signal state, then the program.
    sigset_t none;
    // A blocked signal stays blocked across exec, so a mask set by the test would otherwise reach
    // the program.
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Success means only that the fork worked: a program that cannot be executed shows up later, as
  // exit status 127 from wait_for_exit.
  return PtySession(child, UniqueFd(master));
}

PtySession::PtySession(PtySession&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      master_(std::move(other.master_)),
      transcript_(std::move(other.transcript_)),
      closed_(other.closed_) {}

PtySession::~PtySession() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

Status PtySession::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(master_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{"writing to the terminal: " + errno_text(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status PtySession::resize(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) {
    return Error{"resizing the terminal: " + errno_text(errno)};
  }
  return {};
}

// Does at most one read, so callers loop. A hang-up also wakes poll, and the read that follows
// then reports the close.
PtySession::ReadOutcome PtySession::read_some(std::chrono::milliseconds timeout) {
  if (closed_) {
    return ReadOutcome::kClosed;
  }
  pollfd entry{master_.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
    return ReadOutcome::kQuiet;
  }
  char buffer[8192];
  const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
  if (got > 0) {
    transcript_.append(buffer, static_cast<std::size_t>(got));
    return ReadOutcome::kRead;
  }
  if (got < 0 && errno == EINTR) {
    return ReadOutcome::kQuiet;
  }
  closed_ = true;  // EIO: every descriptor of the program's side is closed
  return ReadOutcome::kClosed;
}

// `done` sees the whole transcript before anything is read, so text that came earlier can satisfy
// it at once. With nothing arriving, 120 ms is spent in waits of 50, 50 and about 20.
bool PtySession::read_until(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(transcript_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 ||
        read_some(std::min(left, std::chrono::milliseconds(50))) == ReadOutcome::kClosed) {
      return done(transcript_);
    }
  }
  return true;
}

// Reading goes on during the wait because a program whose terminal buffer is full would block in
// its write and never end. After a time-out the child still belongs to the session.
std::optional<int> PtySession::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    (void)read_some(std::chrono::milliseconds(20));
    int status = 0;
    const pid_t ended = ::waitpid(child_, &status, WNOHANG);
    if (ended == child_) {
      // Once reaped, the id may be given to another process, so the destructor must not signal it.
      child_ = -1;
      // What it wrote just before it ended may still wait in the terminal.
      while (read_some(std::chrono::milliseconds(50)) == ReadOutcome::kRead) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  return std::nullopt;
}

Result<termios> PtySession::mode() const {
  // On the master side, the mode ioctls act on the terminal the program sees.
  termios mode{};
  if (::tcgetattr(master_.get(), &mode) != 0) {
    return Error{"tcgetattr: " + errno_text(errno)};
  }
  return mode;
}

}  // namespace quorvel::testing_support
