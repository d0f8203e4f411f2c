#include "entry/engine_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "entry/command_line.hpp"
#include "quorvel/version.hpp"
#include "terminal_ui/console_loop.hpp"
#include "terminal_ui/console_terminal.hpp"
#include "terminal_ui/tui_state.hpp"

namespace quorvel {
namespace {

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

void wait_for_termination_signal() {
  const sigset_t signals = termination_signals();
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
}

// Takes a pending SIGTERM or SIGINT without waiting (both are blocked in every thread).
bool termination_signal_pending() {
  const sigset_t signals = termination_signals();
  const timespec no_wait{0, 0};
  return ::sigtimedwait(&signals, nullptr, &no_wait) > 0;
}

// A line entered in the foreground console: echoed as typed unless blank; "quit" and
// "exit" end the loop, "clear" empties the view. Any other line goes to the command
// interpreter here once it exists; until then it is only echoed.
LoopStep submit_foreground_line(TuiState& state, const std::string& line) {
  const std::string_view command = trim(line);
  if (command.empty()) {
    return LoopStep::kContinue;
  }
  send_log(LogMessage::command(line));
  if (command == "quit" || command == "exit") {
    return LoopStep::kStop;
  }
  if (command == "clear") {
    state.clear_lines();
    return LoopStep::kContinue;
  }
  send_log(LogMessage::plain(""));  // a command's output ends with an empty line
  return LoopStep::kContinue;
}

// A turn without input: SIGTERM or SIGINT end the console like "quit". Background
// supervision will take its turn here too.
LoopStep foreground_idle_turn() {
  return termination_signal_pending() ? LoopStep::kStop : LoopStep::kContinue;
}

// The full-screen console until the user quits; the exit status.
int run_foreground_console(LogReceiver log_rx) {
  auto console = setup_terminal();
  if (!console) {
    fmt::print(stderr, "Error: {}\n", console.error().text);
    return 1;
  }
  TuiState state(std::move(log_rx));
  const Status ended = run_console_loop(
      *console, state, {.submit = submit_foreground_line, .idle = foreground_idle_turn});
  if (!ended) {
    // The terminal failed: it is not driven any further (its saved mode still comes
    // back as the console is dropped).
    fmt::print(stderr, "Error: {}\n", ended.error().text);
    return 1;
  }
  if (auto restored = restore_terminal(*console); !restored) {
    fmt::print(stderr, "Error: {}\n", restored.error().text);
    return 1;
  }
  return 0;
}

}  // namespace

void block_termination_signals() {
  const sigset_t signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int run_engine(EngineMode mode, SingleInstanceLock lock) {
  if (mode == EngineMode::kDaemon) {
    fmt::print(stderr, "Quorvel {} daemon started (PID {}).\n", kVersion, ::getpid());
    std::fflush(stderr);
    wait_for_termination_signal();
    lock.release();
    return 0;
  }
  auto [log_tx, log_rx] = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(log_tx));
  send_log(LogMessage::plain(
      fmt::format("Quorvel {} running (PID {}). Press Ctrl+C to stop.", kVersion, ::getpid())));
  const int status = run_foreground_console(std::move(log_rx));
  lock.release();
  return status;
}

}  // namespace quorvel
