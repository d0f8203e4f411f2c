/*
 * Forwards each clock call straight to the standard library through one stateless object that
 * every caller of machine_clock() shares.
 */
#include "app/app_clock.hpp"

#include <thread>

namespace quorvel {
namespace {

class MachineClock final : public AppClock {
 public:
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<const AppClock> machine_clock() {
  // Initialised once, on the first call, even when several threads make it together.
  static const auto clock = std::make_shared<const MachineClock>();
  return clock;
}

}  // namespace quorvel
