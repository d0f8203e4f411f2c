#pragma once
// OutsideRtpPeer: a Network MIDI (RTP-MIDI) session that Quorvel's team did not write, as a
// process on a simulated machine: tests/outside_peer/driver.js over the npm package rtpmidi,
// which scripts/setup installs. The test drives it by the driver's line protocol (written
// out in driver.js): it sends command lines and waits, with time-outs, for the lines the
// peer prints. A reader thread takes every line as it comes, so the peer never blocks on a
// full pipe while the test does something else; the library's own log goes to the test's
// standard error.
//
// The peer announces nothing and sends only inside the machine's network namespace.
// Destroying the object closes the peer's input, on which it ends its session (each
// participant gets an end of session) and exits; one that has not exited within a few
// seconds is killed. Either way it has been reaped when the destructor returns. Writing to a
// peer that has exited raises SIGPIPE, which the test ignores (as the other process tests do).
//
// One thread drives the object; its methods are not for several threads at once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "harness/network_lab.hpp"

namespace quorvel::testing_support {

class OutsideRtpPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Generous: it bounds a wait on a loaded machine, it measures nothing.
  static constexpr std::chrono::milliseconds kLineWait{10'000};

  // Starts the peer in lab host `host` and waits until it has loaded the library; an error
  // says why it cannot run (no node, the packages not installed, ...).
  static Result<std::unique_ptr<OutsideRtpPeer>> start(const NetworkLab& lab, std::size_t host);
  // The same inside a machine that `enter_prefix` enters (AvahiHost::enter_prefix(), ...).
  static Result<std::unique_ptr<OutsideRtpPeer>> start(std::vector<std::string> enter_prefix);

  OutsideRtpPeer(const OutsideRtpPeer&) = delete;
  OutsideRtpPeer& operator=(const OutsideRtpPeer&) = delete;
  ~OutsideRtpPeer();

  // The words of the protocol, each waiting for its reply ("error: ..." is an Error).
  // A session named `name` on control port `control_port` (data port: the next one).
  Status start_session(const std::string& name, std::uint16_t control_port);
  // Invites the session whose control port is `host`:`control_port`.
  Status invite(const std::string& host, std::uint16_t control_port);
  // Plays `messages` in one packet; how many participants it went to.
  Result<std::size_t> send(std::span<const Bytes> messages);
  Result<std::size_t> send(const Bytes& message) { return send(std::span(&message, 1)); }
  // Sends every participant an end of session and closes the session.
  Status end_session();

  // The next MIDI message the peer received ("got ..."), in order; nullopt when none comes
  // within `wait`.
  std::optional<Bytes> next_message(std::chrono::milliseconds wait = kLineWait);

  // Sends one command line as it is.
  bool command(std::string_view line);
  // The next line starting with `prefix` after those already taken by a wait, which it
  // takes (with the lines before it); nullopt when none comes within `wait` or the output
  // ends. An "error: ..." line in between ends the wait too, and is returned.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds wait = kLineWait);

  // Closes the peer's input and waits for it to exit; its exit status (-1 after a signal, or
  // when it had to be killed after `wait`).
  int finish(std::chrono::milliseconds wait);

  // Every line the peer printed so far, each on a line of its own and indented, for the
  // message of a failed expectation (long lines cut short).
  std::string transcript() const;

 private:
  OutsideRtpPeer(pid_t pid, UniqueFd input, UniqueFd output);

  void read_output();
  // Sends `line`, then waits for the line starting with `reply`.
  Result<std::string> ask(std::string_view line, std::string_view reply);
  void signal_program(int signal_number) const;

  pid_t pid_ = -1;  // node, or the program that enters the machine and runs it
  UniqueFd input_;
  const UniqueFd output_;
  std::optional<int> exit_status_;

  mutable Mutex mutex_;
  CondVar arrived_;
  // State below is written by the reader thread and read by the driving thread.
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  // The driving thread's own: the first line no wait has taken.
  std::size_t next_line_ = 0;

  std::thread reader_;  // last: it starts once everything it uses is in place
};

}  // namespace quorvel::testing_support
