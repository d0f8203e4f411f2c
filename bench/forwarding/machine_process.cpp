/*
 * Drives a child process through two pipes, one command or reply per line. Commands go out through
 * send(); replies come in through next_line(), which cuts the byte stream into lines and keeps the
 * remainder in pending_ for the next call. await() and read_line() build on it, and ask() joins a
 * send to an await. pid_ tells whether there is still a child to end: quit() and reap() set it to
 * -1, after which the destructor has no child to deal with.
 */
#include "machine_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/spawn.hpp"
#include "stop_request.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait sleeps at most before it looks at the stop flag again.
constexpr auto kStopCheck = 100ms;

}  // namespace

Result<std::unique_ptr<MachineProcess>> MachineProcess::start(
    const std::vector<std::string>& command, std::string label) {
  auto child = start_piped({.program = command.front(),
                            .arguments = {command.begin() + 1, command.end()},
                            .standard_error = STDERR_FILENO});
  if (!child) {
    return Error{label + ": " + child.error().text};
  }
  return std::unique_ptr<MachineProcess>(new MachineProcess(
      child->pid, std::move(child->input), std::move(child->output), std::move(label)));
}

MachineProcess::~MachineProcess() {
  if (pid_ > 0 && !quit(2s)) {
    std::fprintf(stderr, "forwarding_bench: %s had to be killed\n", label_.c_str());
  }
}

Status MachineProcess::send(std::string_view command) {
  std::string line(command);
  line.push_back('\n');
  std::string_view rest = line;
  // A pipe may take only part of the line, so the loop goes on with the rest. An interrupted write
  // is repeated unless a stop is requested.
  while (!rest.empty()) {
    const ssize_t written = ::write(input_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR && !stop_requested()) {
      continue;
    }
    if (written <= 0) {
      return Error{label_ + " does not take commands any more"};
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> MachineProcess::next_line(Clock::time_point deadline) {
  for (;;) {
    // Lines already read come first, even after the deadline or a stop request; one read can bring
    // several.
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stop_requested()) {
      return Error{"stopped while waiting for " + label_};
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return Error{label_ + " did not answer in time"};
    }
    const auto wait = std::min<Clock::duration>(deadline - now, kStopCheck);
    pollfd readable{.fd = output_.get(), .events = POLLIN, .revents = 0};
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll() return at once and the
    // loop spin until the deadline.
    const int ready = ::poll(
        &readable, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready <= 0) {
      continue;  // time-out or a signal: look at the deadline and the flag again
    }
    char buffer[65536];
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the child's output; an unfinished line left in pending_ is not returned.
    if (got <= 0) {
      return Error{label_ + " ended"};
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<std::string> MachineProcess::await(std::string_view keyword,
                                          std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so lines that are passed on do not extend it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = next_line(deadline);
    if (!line) {
      return line.error();
    }
    if (line->starts_with(keyword)) {
      return line;
    }
    // A line starting "error" ends the wait now instead of at the time-out. It is tested after the
    // keyword, which takes precedence.
    if (line->starts_with("error")) {
      return Error{label_ + ": " + *line};
    }
    std::fprintf(stderr, "[%s] %s\n", label_.c_str(), line->c_str());
  }
}

Result<std::string> MachineProcess::read_line(std::chrono::milliseconds timeout) {
  return next_line(Clock::now() + timeout);
}

Result<std::string> MachineProcess::ask(std::string_view command, std::string_view keyword,
                                        std::chrono::milliseconds timeout) {
  if (Status sent = send(command); !sent) {
    return sent.error();
  }
  return await(keyword, timeout);
}

bool MachineProcess::quit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return true;
  }
  if (input_) {
    (void)send("quit");
    input_.reset();  // end of input: a child that missed the line quits too
  }
  if (reap(timeout)) {
    return true;
  }
  ::kill(pid_, SIGKILL);
  (void)reap(2s);
  pid_ = -1;
  return false;
}

bool MachineProcess::reap(std::chrono::milliseconds timeout) {
  // Not cut short by a stop request: the child's own clean-up is what a stop wants.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is nothing left to wait for, so it counts as ended. Clearing pid_ keeps a
    // later kill() from hitting a process that was given the same id.
    if (ended == pid_ || (ended < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace quorvel::bench
