/*
 * Builds one signal set per kind of process and uses it three ways: to block, to wait with a time
 * limit, and to open a descriptor. Blocking has to come first, because only a blocked signal stays
 * pending until a wait or a read takes it. The same Terminations value belongs in every call:
 * blocking for kConsole but waiting for kEngine would leave SIGHUP pending and unanswered.
 */
#include "entry/termination_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.hpp"

namespace quorvel {
namespace {

sigset_t termination_set(Terminations which) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (which == Terminations::kConsole) {
    sigaddset(&signals, SIGHUP);
  }
  return signals;
}

}  // namespace

Status block_termination_signal_set(Terminations which) {
  const sigset_t signals = termination_set(which);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    return Error{"cannot block the termination signals: " + errno_text(error)};
  }
  return {};
}

bool take_termination_signal(std::chrono::milliseconds timeout, Terminations which) {
  const sigset_t signals = termination_set(which);
  // The cast drops the fraction, since tv_nsec must stay below one second: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  // EAGAIN is the time-out; EINTR (another signal) ends this turn early, which is harmless.
  return ::sigtimedwait(&signals, nullptr, &wait) > 0;
}

Result<UniqueFd> termination_signal_fd(Terminations which) {
  const sigset_t signals = termination_set(which);
  // SFD_NONBLOCK makes a read with nothing pending fail at once, which the descriptor overload of
  // take_termination_signal reports as false.
  UniqueFd descriptor(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!descriptor) {
    return Error{"cannot watch the termination signals: " + errno_text(errno)};
  }
  return descriptor;
}

bool take_termination_signal(const UniqueFd& signals) {
  signalfd_siginfo taken{};
  return ::read(signals.get(), &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken);
}

}  // namespace quorvel
