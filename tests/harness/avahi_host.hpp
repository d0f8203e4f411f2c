#pragma once
// AvahiHost: a simulated machine of a NetworkLab with its own mDNS responder. Inside the
// lab host's network namespace it gets its own PID, mount and UTS namespaces, a host
// name, tmpfs over /run/dbus and /run/avahi-daemon, and its own dbus-daemon --system and
// avahi-daemon. Nothing runs in the machine's own namespaces: no mDNS packet leaves the
// lab, and a user's own avahi-daemon is never touched.
//
// Programs that talk to this Avahi must run inside the host (start, run): the system
// bus socket exists only in the host's mount namespace, and libdbus settles on one
// system bus address per process, so one process cannot serve two hosts. Entering with
// nsenter (--pid --net --mount --uts) gives them the host's bus, network and name.
//
// Destroying the host ends its process 1, which ends every process inside with it.
// Needs root; start() says why when it cannot.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "harness/network_lab.hpp"

namespace quorvel::testing_support {

// A program inside a host, driven through its standard input and read line by line
// from its standard output. Destroying it closes its input, then stops it if it has not
// ended within a few seconds (SIGTERM, later SIGKILL).
class HostProcess {
 public:
  HostProcess(HostProcess&& other) noexcept;
  HostProcess& operator=(HostProcess&&) = delete;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess();

  bool write_line(const std::string& line);
  // The next line without its line break; nullopt on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Closes the program's input and waits for its exit status (-1 after a signal, or when
  // it could not be waited for).
  int finish(std::chrono::milliseconds timeout);
  // Asks the program to end (SIGTERM) and waits for it.
  int terminate();

 private:
  friend class AvahiHost;
  HostProcess(pid_t pid, UniqueFd input, UniqueFd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

  void signal_program(int signal_number) const;

  pid_t pid_ = -1;  // nsenter, whose child is the program
  UniqueFd input_;
  UniqueFd output_;
  std::string buffered_;
};

class AvahiHost {
 public:
  // Starts the daemons in lab host `host` under the host name `hostname`, and waits
  // until Avahi runs.
  static Result<AvahiHost> start(const NetworkLab& lab, std::size_t host, std::string hostname);

  AvahiHost(AvahiHost&& other) noexcept;
  AvahiHost& operator=(AvahiHost&&) = delete;
  AvahiHost(const AvahiHost&) = delete;
  AvahiHost& operator=(const AvahiHost&) = delete;
  ~AvahiHost();

  const std::string& hostname() const { return hostname_; }

  // Runs a program inside the host and waits for it.
  Result<CapturedRun> run(const std::string& program, const std::vector<std::string>& arguments);
  // Starts a program inside the host with its input and output connected to the test.
  Result<HostProcess> start_process(const std::string& program,
                                    const std::vector<std::string>& arguments);
  // The command prefix that enters the host (for programs started some other way, in a
  // pseudo-terminal for instance).
  std::vector<std::string> enter_prefix() const;

  // Gives the host (not Avahi, which keeps the name it started with) another name.
  Status rename(const std::string& hostname);
  // Stops this host's avahi-daemon; its clients see the daemon disappear.
  Status stop_avahi();

 private:
  AvahiHost(pid_t unshare_process, std::string hostname)
      : unshare_process_(unshare_process), hostname_(std::move(hostname)) {}

  pid_t unshare_process_ = -1;  // our child: "ip netns exec … unshare", which waits for init
  pid_t init_process_ = -1;     // process 1 of the host, as this machine numbers it
  std::string hostname_;
};

}  // namespace quorvel::testing_support
