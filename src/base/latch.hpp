#pragma once
// Latch: opens once, and whoever waits for it wakes then; a wait has a bound.
//
// Thread contract: every member from any thread.

#include <chrono>

#include "base/mutex.hpp"

namespace quorvel {

class Latch {
 public:
  void open() {
    {
      MutexLock lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // True once open(); false when `bound` passed first.
  bool wait_for(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    MutexLock lock(mutex_);
    while (!open_) {
      if (!opened_.wait_until(mutex_, deadline) && !open_) {
        return false;
      }
    }
    return true;
  }

 private:
  Mutex mutex_;
  CondVar opened_;
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace quorvel
