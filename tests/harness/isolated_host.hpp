#pragma once
// IsolatedHost: a simulated machine for tests that run the real binaries. It has its own
// process-id, network and mount namespaces (pgrep sees only its processes, 127.0.0.1 is
// its own loopback) and a private /tmp, so such tests can neither see nor disturb an
// engine that runs on the machine itself, nor each other.
//
// Needs root (CI runs as root); create() says why when it cannot be made, and tests
// skip with that reason.
//
// The private /tmp hides the machine's own: programs that the host must run from there
// (a build folder under /tmp) are named to create(), which copies them into the host's
// /tmp at the same path.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/spawn.hpp"

namespace quorvel::testing_support {

class IsolatedHost {
 public:
  static Result<IsolatedHost> create(const std::vector<std::string>& programs = {});

  IsolatedHost(IsolatedHost&& other) noexcept;
  IsolatedHost& operator=(IsolatedHost&&) = delete;
  IsolatedHost(const IsolatedHost&) = delete;
  IsolatedHost& operator=(const IsolatedHost&) = delete;
  ~IsolatedHost();

  // Runs a program inside the host and waits for it.
  Result<CapturedRun> run(const std::string& program, const std::vector<std::string>& arguments);

  // The command prefix that enters the host (for programs started some other way).
  std::vector<std::string> enter_prefix() const;

 private:
  IsolatedHost(pid_t unshare_process, pid_t init_process)
      : unshare_process_(unshare_process), init_process_(init_process) {}

  pid_t unshare_process_ = -1;  // our child: "unshare", which waits for the init
  pid_t init_process_ = -1;     // process 1 of the host, as this machine numbers it
};

}  // namespace quorvel::testing_support
