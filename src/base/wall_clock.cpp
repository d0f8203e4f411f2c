/*
 * Reads the system's real-time clock and folds seconds and nanoseconds into one microsecond count,
 * clamping negative seconds to 0.
 */
#include "base/wall_clock.hpp"

#include <time.h>

namespace quorvel {

std::uint64_t wall_clock_us() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000U;
}

}  // namespace quorvel
