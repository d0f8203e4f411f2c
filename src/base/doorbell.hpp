#pragma once
// Doorbell: wakes a thread that waits in poll() (or in wait_for) on its descriptor, an
// eventfd. ring() never blocks: a ring on a counter that is already full is dropped,
// and the waiter wakes all the same. Rings before a wait are not lost: the descriptor
// stays readable until clear().
//
// Where the system refuses an eventfd, ring() does nothing and fd() is -1 (poll skips
// it): waits then end only at their deadlines, which every waiter keeps.
//
// Thread contract: ring() from any thread but a real-time one (it is a system call);
// clear(), fd() and wait_for() from the one waiting thread. Move-only.

#include <chrono>
#include <optional>

#include "base/unique_fd.hpp"

namespace quorvel {

class Doorbell {
 public:
  Doorbell();

  void ring() const noexcept;
  // Forgets the rings so far; the next wait sleeps until a new one.
  void clear() const noexcept;
  // The same, saying whether it had been rung since the last clear.
  bool take() const noexcept;
  int fd() const { return fd_.get(); }

  // Waits until a ring or `timeout` (none: for ever), then clears; true when rung.
  bool wait_for(std::optional<std::chrono::milliseconds> timeout) const;

 private:
  UniqueFd fd_;
};

// Milliseconds for poll() from now until `deadline`: -1 (for ever) without one, 0 for a
// deadline already passed, and rounded up, so that a wait never ends before its deadline.
int poll_timeout_until(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorvel
