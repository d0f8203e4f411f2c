#pragma once
// The processes of a simulated machine as this machine sees them: a machine numbers its
// processes its own way, so they are found here by the network namespace they run in.
// Plain functions over /proc; any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::testing_support {

// The processes whose network namespace is `netns` (its `ip netns` name), by id.
std::vector<pid_t> processes_in_namespace(const std::string& netns);

// Whether process `pid` runs the program file `executable`.
bool runs_program(pid_t pid, const std::string& executable);

// Its command name (/proc/PID/comm); empty once it is gone.
std::string command_name(pid_t pid);

}  // namespace quorvel::testing_support
