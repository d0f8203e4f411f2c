#pragma once
// What every simulated machine with a process 1 of its own needs: an init that reaps
// orphans (a stopped daemon must not linger as a zombie that pgrep still finds), a way
// to find that init, and the command that enters the machine's namespaces.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/spawn.hpp"

namespace quorvel::testing_support {

// The last line of an init script: the shell becomes an init that reaps for ever.
extern const char* const kReapOrphansForever;

// The first child of `parent` (how unshare's forked process 1 is found), or -1.
pid_t first_child_of(pid_t parent);

// "nsenter --target INIT --pid --net --mount --uts --": runs a program inside the machine.
std::vector<std::string> enter_namespaces_of(pid_t init_process);

// Runs `program` inside the machine of `init_process` and waits for it.
Result<CapturedRun> run_inside(pid_t init_process, const std::string& program,
                               const std::vector<std::string>& arguments);

// The same as a DetachedStart (program and arguments), for programs that keep running.
DetachedStart start_inside(pid_t init_process, const std::string& program,
                           const std::vector<std::string>& arguments);

}  // namespace quorvel::testing_support
