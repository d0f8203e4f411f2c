#pragma once
// LoopTracker: lets a shutdown wait, with a bound, for threads that are never joined.
//
// Each such thread holds a LoopToken for as long as it holds anything it shares with
// the rest of the process, and lets go of it last. The tokens of one generation are the
// senders of one channel, so that channel closes when the last of them goes; a wait
// drops the tracker's own sender and waits for the close. The next token taken belongs
// to the next generation, so a tracker can be waited on more than once.
//
// Every member may be called from any thread.

#include <chrono>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/mutex.hpp"

namespace quorvel {

// Held by one running thread; released when destroyed or by release(). Move-only.
class LoopToken {
 public:
  LoopToken(LoopToken&&) noexcept = default;
  LoopToken& operator=(LoopToken&&) noexcept = default;
  LoopToken(const LoopToken&) = delete;
  LoopToken& operator=(const LoopToken&) = delete;
  ~LoopToken() = default;

  void release() { Sender<std::monostate> gone(std::move(sender_)); }

 private:
  friend class LoopTracker;
  explicit LoopToken(Sender<std::monostate> sender) : sender_(std::move(sender)) {}

  Sender<std::monostate> sender_;
};

class LoopTracker {
 public:
  LoopTracker() : generation_(make_unbounded_channel<std::monostate>()) {}
  LoopTracker(const LoopTracker&) = delete;
  LoopTracker& operator=(const LoopTracker&) = delete;

  LoopToken take_token() {
    MutexLock lock(mutex_);
    return LoopToken(generation_.sender);
  }

  // Waits until every token taken before this call has been released, at most `bound`.
  // True when they all were.
  bool wait_until_released(std::chrono::milliseconds bound) {
    Channel<std::monostate> ending = make_unbounded_channel<std::monostate>();
    {
      MutexLock lock(mutex_);
      std::swap(ending, generation_);
    }
    { Sender<std::monostate> own(std::move(ending.sender)); }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ending.receiver.is_closed()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return false;
      }
      (void)ending.receiver.recv_for(deadline - now);  // wakes when the last sender goes
    }
    return true;
  }

 private:
  Mutex mutex_;
  Channel<std::monostate> generation_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
