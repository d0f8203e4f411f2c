/*
 * Builds a wake-up signal on an eventfd counter: a ring adds one, and a read takes the whole count
 * and resets it, so several rings before a read make one wake-up. wait_for() polls for a readable
 * counter and then clears it, working out the time left afresh on each pass.
 */
#include "base/doorbell.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace quorvel {

// Non-blocking, so that clear() and take() return at once when nothing has rung.
Doorbell::Doorbell() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Doorbell::ring() const noexcept {
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so the waiter is woken already.
  (void)::write(fd_.get(), &one, sizeof one);
}

void Doorbell::clear() const noexcept {
  std::uint64_t count = 0;
  (void)::read(fd_.get(), &count, sizeof count);
}

bool Doorbell::take() const noexcept {
  std::uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == sizeof count && count > 0;
}

bool Doorbell::wait_for(std::optional<std::chrono::milliseconds> timeout) const {
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  pollfd bell{fd_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&bell, 1, poll_timeout_until(deadline));
    if (ready > 0) {
      clear();
      return true;
    }
    // A signal only interrupts the wait, so it polls again; the fixed deadline keeps repeated
    // signals from extending it.
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

int poll_timeout_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamped because poll() takes an int, which holds about 24 days of milliseconds.
  return static_cast<int>(std::min<decltype(millis)>(millis, std::numeric_limits<int>::max()));
}

}  // namespace quorvel
