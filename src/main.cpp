// quorvel: the engine executable. Chooses the job from the command line and runs it.

#include <fmt/core.h>

#include <string>
#include <vector>

#include "base/styled_text.hpp"
#include "entry/attached_console.hpp"
#include "entry/background_launch.hpp"
#include "entry/command_line.hpp"
#include "entry/engine_run.hpp"
#include "entry/process_control.hpp"
#include "entry/single_instance.hpp"
#include "entry/termination_signals.hpp"
#include "ipc/attach_client.hpp"
#include "ipc/socket_path.hpp"

namespace {

using namespace quorvel;

// Keeps a fixed order: signal mask, then the instance lock, then the engine, which is handed the
// lock by move. The result is the process's exit code.
int run_engine_mode(EngineMode mode) {
  // Before any thread starts, so that every thread inherits the mask.
  if (!block_termination_signal_set()) {
    return 1;
  }
  auto lock = SingleInstanceLock::acquire();
  if (!lock) {
    fmt::print(stderr, "\n{}\n{}\n\n", styled("Quorvel is already running.", kRed),
               styled("Use 'quorvel --quit' to stop it.", kRed));
    return 1;
  }
  return run_engine(mode, std::move(*lock));
}

// Runs the console against an engine that is already listening, so it takes no instance lock. The
// result is an exit code: 0 when the client ends without an error, 1 when the signals cannot be
// blocked or the client reports a failure.
int run_attach_job() {
  // Before the receiver thread starts, so that the console's own loop takes them.
  if (Status blocked = block_termination_signal_set(Terminations::kConsole); !blocked) {
    fmt::print(stderr, "Error: {}\n", blocked.error().text);
    return 1;
  }
  Status attached = run_attach_client(run_attached_console, socket_path());
  if (!attached) {
    fmt::print(stderr, "Error: {}\n", attached.error().text);
    return 1;
  }
  return 0;
}

// Does not wait for the child itself: it prints the id that launch_background_engine returns and
// exits, so 0 means the launch was reported as successful, not that the engine has finished.
int run_launch_job() {
  auto child = launch_background_engine();
  if (!child) {
    fmt::print(stderr, "Error: {}\n", child.error().text);
    return 1;
  }
  fmt::print("Quorvel started (PID: {}).\n", *child);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Includes the program's own name at index 0, so choose_job must not take the first element for
  // an option.
  const std::vector<std::string> arguments(argv, argv + argc);
  // Each case returns, so the return after the switch is reached only by a value without a case.
  // Leaving out a default lets compiler warnings point to a Job that was added without being
  // handled here.
  switch (choose_job(arguments)) {
    case Job::kHelp:
      fmt::print("{}", help_text());
      return 0;
    case Job::kStatus:
      return run_status_job();
    case Job::kQuit:
      return run_quit_job();
    case Job::kAttach:
      return run_attach_job();
    case Job::kLaunchDaemon:
      return run_launch_job();
    case Job::kEngineForeground:
      return run_engine_mode(EngineMode::kForeground);
    case Job::kEngineDaemon:
      return run_engine_mode(EngineMode::kDaemon);
  }
  return 1;
}
