#pragma once
// MachineProcess: one simulated machine of the forwarding benchmark as seen from the
// parent: a child process (this program again, in a role, inside a network namespace)
// that takes one command a line on its standard input and answers one line per reply on
// its standard output. Its standard error is the parent's, for diagnostics.
//
// Lifetime: the child is started under `setpriv --pdeathsig KILL`, so it dies with the
// parent whatever happens to the parent. The destructor sends "quit", waits briefly, kills
// the child when it has not ended, and reaps it.
// Every wait is bounded and ends early when a stop is requested (stop_request.hpp).
// One thread drives a MachineProcess.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::bench {

class MachineProcess {
 public:
  // Starts `command` (program first) with pipes on its standard input and output.
  // `label` names the machine in error texts.
  static Result<std::unique_ptr<MachineProcess>> start(const std::vector<std::string>& command,
                                                       std::string label);
  MachineProcess(const MachineProcess&) = delete;
  MachineProcess& operator=(const MachineProcess&) = delete;
  ~MachineProcess();

  Status send(std::string_view command);

  // The next line that starts with `keyword` (lines before it are passed to standard
  // error); an error on time-out, on a stop request or when the child's output ends.
  Result<std::string> await(std::string_view keyword, std::chrono::milliseconds timeout);

  // The next line, whatever it holds; an error as for await.
  Result<std::string> read_line(std::chrono::milliseconds timeout);

  // send, then await.
  Result<std::string> ask(std::string_view command, std::string_view keyword,
                          std::chrono::milliseconds timeout);

  // Asks the child to quit and waits for its end; false when it had to be killed.
  bool quit(std::chrono::milliseconds timeout);

  const std::string& label() const { return label_; }
  // The child's process id (the program's own: the command's wrappers exec it); -1 once
  // it has been reaped.
  pid_t pid() const { return pid_; }

 private:
  MachineProcess(pid_t pid, UniqueFd input, UniqueFd output, std::string label)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)), label_(std::move(label)) {}

  Result<std::string> next_line(std::chrono::steady_clock::time_point deadline);
  bool reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd input_;
  UniqueFd output_;
  std::string label_;
  std::string pending_;  // read but not yet returned as lines
};

}  // namespace quorvel::bench
