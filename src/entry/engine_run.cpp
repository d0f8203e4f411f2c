#include "entry/engine_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include "console_log/console_log.hpp"
#include "entry/command_line.hpp"
#include "quorvel/version.hpp"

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

}  // namespace

void block_termination_signals() {
  const sigset_t signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int run_engine(EngineMode mode, SingleInstanceLock lock) {
  if (mode == EngineMode::kDaemon) {
    fmt::print(stderr, "Quorvel {} daemon started (PID {}).\n", kVersion, ::getpid());
    std::fflush(stderr);
  } else {
    send_log(LogMessage::plain(
        fmt::format("Quorvel {} running (PID {}). Press Ctrl+C to stop.", kVersion, ::getpid())));
  }
  wait_for_termination_signal();
  lock.release();
  return 0;
}

}  // namespace quorvel
