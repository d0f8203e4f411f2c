/*
 * Runs a scripted RTP session as a child process and turns the lines it prints into answers a test
 * can wait for. start() spawns node through the command that enters the machine and returns once
 * the child prints "ready". From the constructor on, a reader thread appends the child's lines to
 * a list under a mutex, while the driving thread writes commands to the child's input and moves a
 * cursor forward through that list in wait_for(), on which ask() and next_message() are built.
 * finish() closes the input and reaps the child, killing it if it outlasts the wait.
 */
#include "harness/outside_rtp_peer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/spawn.hpp"
#include "base/write_all.hpp"
#include "harness/hex_bytes.hpp"
#include "harness/namespace_init.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel::testing_support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErrorPrefix = "error: ";
// Loading node and the library; on a loaded machine it can take a while.
constexpr auto kReadyWait = 30s;
// Ending its session and exiting: the driver gives up on a session that does not close
// within 2 s.
constexpr auto kQuitWait = 5s;
// A transcript shows this much of a line (a SysEx of 2,000 bytes is 6,000 characters).
constexpr std::size_t kTranscriptLineLength = 160;

}  // namespace

Result<std::unique_ptr<OutsideRtpPeer>> OutsideRtpPeer::start(const NetworkLab& lab,
                                                              std::size_t host) {
  return start(lab.exec_prefix(host));
}

Result<std::unique_ptr<OutsideRtpPeer>> OutsideRtpPeer::start(
    std::vector<std::string> enter_prefix) {
  // The first element becomes the program and the rest its leading arguments, so front() and
  // begin() + 1 below need at least one.
  if (enter_prefix.empty()) {
    return Error{"no command enters the machine"};
  }
  std::vector<std::string> arguments(enter_prefix.begin() + 1, enter_prefix.end());
  arguments.emplace_back("node");
  arguments.push_back(source_path("tests/outside_peer/driver.js"));
  auto child = start_piped({.program = enter_prefix.front(),
                            .arguments = std::move(arguments),
                            .standard_error = STDERR_FILENO});
  if (!child) {
    return Error{"cannot start the outside peer: " + child.error().text};
  }
  std::unique_ptr<OutsideRtpPeer> peer(
      new OutsideRtpPeer(child->pid, std::move(child->input), std::move(child->output)));
  // An "error: " line ends this wait as well, and its text becomes the reason. On the failing path
  // `peer` goes out of scope, so its destructor stops and reaps the child.
  const auto ready = peer->wait_for("ready", kReadyWait);
  if (!ready || *ready != "ready") {
    std::string why = ready ? ready->substr(kErrorPrefix.size()) : "it printed no \"ready\"";
    return Error{"the outside peer did not start: " + why};
  }
  return peer;
}

OutsideRtpPeer::OutsideRtpPeer(pid_t pid, UniqueFd input, UniqueFd output)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)) {
  reader_ = std::thread([this] { read_output(); });
}

// finish() has to come before the join: the reader leaves its loop only when the output ends, so
// joining while the child still runs would block.
OutsideRtpPeer::~OutsideRtpPeer() {
  (void)finish(kQuitWait);
  reader_.join();  // the output closes as the peer exits
}

Status OutsideRtpPeer::start_session(const std::string& name, std::uint16_t control_port) {
  auto reply = ask("start " + name + " " + std::to_string(control_port), "listening ");
  return reply ? Status{} : Status{reply.error()};
}

Status OutsideRtpPeer::invite(const std::string& host, std::uint16_t control_port) {
  auto reply = ask("invite " + host + ":" + std::to_string(control_port), "inviting ");
  return reply ? Status{} : Status{reply.error()};
}

Result<std::size_t> OutsideRtpPeer::send(std::span<const Bytes> messages) {
  // The messages go out as one command, separated by " | ": two of them give "send A | B", with A
  // and B in hex. From a reply "sent 2", substr(5) leaves the "2".
  std::string line = "send";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    line += (i == 0 ? " " : " | ") + hex_bytes(messages[i]);
  }
  auto reply = ask(line, "sent ");
  if (!reply) {
    return reply.error();
  }
  return static_cast<std::size_t>(std::stoul(reply->substr(5)));
}

Status OutsideRtpPeer::end_session() {
  auto reply = ask("end", "ended");
  return reply ? Status{} : Status{reply.error()};
}

std::optional<OutsideRtpPeer::Bytes> OutsideRtpPeer::next_message(std::chrono::milliseconds wait) {
  const auto line = wait_for("got ", wait);
  if (!line || !line->starts_with("got ")) {
    return std::nullopt;
  }
  auto bytes = parse_hex_bytes(std::string_view(*line).substr(4));
  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

bool OutsideRtpPeer::command(std::string_view line) {
  if (!input_) {
    return false;
  }
  std::string text(line);
  text.push_back('\n');
  return write_all(input_.get(), text);
}

// The deadline is fixed once, so lines that don't match cannot stretch the wait. Lines are kept
// after being taken, for transcript(); only next_line_ moves, and it never goes back.
std::optional<std::string> OutsideRtpPeer::wait_for(std::string_view prefix,
                                                    std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(mutex_);
  for (;;) {
    while (next_line_ < lines_.size()) {
      const std::string& line = lines_[next_line_++];
      if (line.starts_with(prefix) || line.starts_with(kErrorPrefix)) {
        return line;
      }
    }
    // Reached only when every stored line has been looked at, so output that has ended still
    // yields its last lines before the nullopt.
    if (closed_ || !arrived_.wait_until(mutex_, deadline)) {
      // A line may have come with the time-out.
      if (next_line_ < lines_.size()) {
        continue;
      }
      return std::nullopt;
    }
  }
}

// Lines ahead of the reply are taken too: a "got " line printed before it is passed over and no
// later next_message() returns it.
Result<std::string> OutsideRtpPeer::ask(std::string_view line, std::string_view reply) {
  if (!command(line)) {
    return Error{"the outside peer takes no more commands"};
  }
  const auto answer = wait_for(reply);
  if (!answer) {
    return Error{"the outside peer did not answer \"" + std::string(line.substr(0, 40)) + "\""};
  }
  if (answer->starts_with(kErrorPrefix)) {
    return Error{answer->substr(kErrorPrefix.size())};
  }
  return *answer;
}

int OutsideRtpPeer::finish(std::chrono::milliseconds wait) {
  // Once reaped, the process id may be given to another process, so a second call (the destructor
  // makes one after an explicit finish()) must neither wait for it nor signal it.
  if (exit_status_) {
    return *exit_status_;
  }
  input_.reset();  // the end of input ends the session and the peer
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  pid_t reaped = 0;
  // waitpid has no time-out, so it is polled: 0 means the child still runs, and anything else, an
  // error included, ends the loop.
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    // The program goes first, while its parent is still there to find it by. With the parent
    // killed first, node would be left running and could hold the output pipe open, which the
    // destructor's join waits on.
    signal_program(SIGKILL);
    ::kill(pid_, SIGKILL);
    reaped = ::waitpid(pid_, &status, 0);
  }
  exit_status_ = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_status_;
}

void OutsideRtpPeer::signal_program(int signal_number) const {
  // Entered through nsenter, node is its child, and nsenter passes no signal on.
  if (const pid_t program = first_child_of(pid_); program > 0) {
    ::kill(program, signal_number);
  }
}

std::string OutsideRtpPeer::transcript() const {
  MutexLock lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) {
    all += "  | " + line.substr(0, kTranscriptLineLength);
    all += line.size() > kTranscriptLineLength ? " ...\n" : "\n";
  }
  return all;
}

// A read may end in the middle of a line, so the remainder stays in `pending`: "rea" followed by
// "dy\n" is stored as the one line "ready".
void OutsideRtpPeer::read_output() {
  std::string pending;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(output_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    // Taken only after the read returns; held across a blocking read, it would stall wait_for()
    // and transcript().
    MutexLock lock(mutex_);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    arrived_.notify_all();
  }
  MutexLock lock(mutex_);
  // Last words without a newline still count as a line. They are stored before closed_ is set,
  // under the same lock, so a waiter sees them before it gives up.
  if (!pending.empty()) {
    lines_.push_back(pending);
  }
  closed_ = true;
  arrived_.notify_all();
}

}  // namespace quorvel::testing_support
