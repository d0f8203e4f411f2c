#pragma once
// What one thread does that a real-time path must not: allocate or lock. A program that
// links this library replaces the global operator new and pthread_mutex_lock (every mutex
// of the process, std::mutex included, comes through it) for the whole process; only the
// calls made by a thread while its ThreadActivityCount lives are counted.

#include <pthread.h>

namespace quorvel::testing_support {

class ThreadActivityCount {
 public:
  ThreadActivityCount();  // starts counting the calling thread
  // Starts counting `other`, a thread that runs on its own (one such at a time).
  explicit ThreadActivityCount(pthread_t other);
  ~ThreadActivityCount();
  ThreadActivityCount(const ThreadActivityCount&) = delete;
  ThreadActivityCount& operator=(const ThreadActivityCount&) = delete;

  // Since construction; read from any thread once the counted one is done.
  [[nodiscard]] long allocations() const;
  [[nodiscard]] long locks() const;

 private:
  long allocations_at_start_;
  long locks_at_start_;
  bool other_ = false;
};

}  // namespace quorvel::testing_support
