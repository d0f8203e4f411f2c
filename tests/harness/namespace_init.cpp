/*
 * Builds the nsenter command line that puts a program into a simulated machine, and finds the
 * process whose namespaces it enters. The waiting form runs exactly what the detached form
 * describes, so both enter the same namespaces.
 */
#include "harness/namespace_init.hpp"

#include <fstream>

namespace quorvel::testing_support {

// Python raises ChildProcessError when there is no child to wait for; the sleep keeps that case
// from spinning. The script sits in single quotes, so it must not contain one itself.
const char* const kReapOrphansForever = R"(exec python3 -c '
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
'
)";

pid_t first_child_of(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  pid_t child = -1;
  // A missing or empty list makes the extraction fail before it stores anything, so child stays
  // -1.
  children >> child;
  return child;
}

std::vector<std::string> enter_namespaces_of(pid_t init_process) {
  return {"nsenter", "--target", std::to_string(init_process), "--pid", "--net", "--mount",
          "--uts",   "--"};
}

DetachedStart start_inside(pid_t init_process, const std::string& program,
                           const std::vector<std::string>& arguments) {
  std::vector<std::string> full = enter_namespaces_of(init_process);
  full.push_back(program);
  full.insert(full.end(), arguments.begin(), arguments.end());
  DetachedStart start;
  start.program = full.front();
  start.arguments.assign(full.begin() + 1, full.end());
  return start;
}

Result<CapturedRun> run_inside(pid_t init_process, const std::string& program,
                               const std::vector<std::string>& arguments) {
  const DetachedStart start = start_inside(init_process, program, arguments);
  return run_and_capture(start.program, start.arguments);
}

}  // namespace quorvel::testing_support
