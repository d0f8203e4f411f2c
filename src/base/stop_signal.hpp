#pragma once
// StopSignal: asks a thread that waits on events to end, and lets the one who asked wait
// until it has. request() sets a flag that the thread reads at every turn and rings a
// doorbell that ends its wait at once; the thread calls mark_ended() as the very last
// thing it does with what it shares; wait_ended() sleeps until then, with a bound.
//
// Thread contract: every member may be called from any thread (fd() is for the stopped
// thread's poll set). Shared as a std::shared_ptr between the asker and the thread.

#include <atomic>
#include <chrono>

#include "base/doorbell.hpp"
#include "base/latch.hpp"

namespace quorvel {

class StopSignal {
 public:
  void request() noexcept {
    requested_.store(true);
    bell_.ring();
  }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  int fd() const { return bell_.fd(); }

  void mark_ended() { ended_.open(); }
  // True once mark_ended() was called; false when `bound` passed first.
  bool wait_ended(std::chrono::milliseconds bound) { return ended_.wait_for(bound); }

 private:
  std::atomic<bool> requested_{false};
  Doorbell bell_;
  Latch ended_;
};

}  // namespace quorvel
