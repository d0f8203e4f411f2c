#pragma once
// Finding the other running engines: "pgrep -x quorvel", minus this process and minus the
// processes of that name that run no engine (an attached console, a "--status" or "--quit"
// like this one): only engines are reported and stopped.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Whether the process with this PID runs an engine now.
using EngineCheck = std::function<bool(pid_t)>;

// The tokens of pgrep's output, split at white space, in pgrep's order. A token that reads
// as an unsigned 32-bit decimal number (an optional "+" allowed) is dropped when it is
// `own_pid` or when `is_engine` says that process runs no engine; anything else, a token
// that is no number included, counts as another engine.
std::vector<std::string> other_engine_tokens(std::string_view pgrep_output, pid_t own_pid,
                                             const EngineCheck& is_engine);

// Whether these arguments (the program name first) start an engine: the foreground one
// or the background one, not one of the jobs that end by themselves or the console client.
bool command_line_runs_engine(const std::vector<std::string>& arguments);

// Reads the process's command line from /proc; false when it has ended (a zombie
// included, whose command line is empty) or runs another job.
bool process_runs_engine(pid_t pid);

enum class Utf8Handling { kStrict, kLenient };

// Runs pgrep. nullopt when it cannot be run or prints nothing; with kStrict, output that
// is not valid UTF-8 counts as nothing, with kLenient its bad bytes are replaced.
std::optional<std::vector<std::string>> find_other_engines(Utf8Handling handling);

// "a, b, c"
std::string join_list(const std::vector<std::string>& items);

}  // namespace quorvel
