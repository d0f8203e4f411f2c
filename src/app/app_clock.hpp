#pragma once
// AppClock: where the engine's main thread takes its time from. Supervision compares a
// monotonic clock with the wall clock to notice a wake from sleep, and the start-up
// sequence pauses before its status block; both go through this interface so that tests
// can move time by hand instead of waiting or touching the machine's clock.
//
// The machine's clock (machine_clock()) may be used from any thread. A test clock is
// used by the thread that owns the application object.

#include <chrono>
#include <memory>

namespace quorvel {

class AppClock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~AppClock() = default;
  virtual MonotonicTime monotonic_now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the caller for `duration` of this clock's time.
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// The machine's steady and system clocks, and a real sleep.
std::shared_ptr<const AppClock> machine_clock();

}  // namespace quorvel
