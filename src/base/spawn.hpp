#pragma once
// Starting other programs by argument vector, never through a shell. The program is
// looked up in PATH unless it contains a slash. Children start with an empty signal
// mask and default dispositions, whatever this process has blocked.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

struct CapturedRun {
  int exit_status = -1;  // -1 when the program ended by a signal
  std::string standard_output;
  std::string standard_error;
};

// Runs the program with standard input from the null device, waits for it and returns
// what it wrote. An error means it could not be started at all.
Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& arguments);

struct DetachedStart {
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;  // nullopt: this process's own
  // Descriptors for the child's standard streams; -1 connects the null device.
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
};

// Starts the program and returns its process id without waiting for it.
Result<pid_t> start_detached(const DetachedStart& start);

// A started child whose standard input and output are pipes held here.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd input;   // write end: the child's standard input
  UniqueFd output;  // read end: the child's standard output
};

// Starts the program like start_detached, with its standard input and output on pipes
// (its standard error as `start` says, or on the output pipe too with error_to_output).
Result<PipedChild> start_piped(DetachedStart start, bool error_to_output = false);

// Waits for a child started here; its exit status, or -1 when a signal ended it.
int wait_for_child(pid_t child);

}  // namespace quorvel
