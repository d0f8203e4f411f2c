#pragma once
// The one clock of the timings of simulated machines: CLOCK_MONOTONIC, which every
// network namespace of the machine shares, so a time taken in one simulated machine can
// be compared with a time taken in another.

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::testing_support {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

inline std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

inline std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

inline void sleep_until_ns(std::int64_t due) {
  const timespec until{.tv_sec = static_cast<time_t>(due / kNanosPerSecond),
                       .tv_nsec = static_cast<long>(due % kNanosPerSecond)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace quorvel::testing_support
