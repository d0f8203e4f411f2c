#pragma once
// A value reachable only through its lock: Guarded<T> behind a mutex, SharedGuarded<T>
// behind a reader-writer lock. Shared between threads as std::shared_ptr<Guarded<T>>, so
// whoever holds a reference keeps the value and its lock alive together.
//
//   auto slot = std::make_shared<Guarded<std::optional<int>>>();
//   slot->lock()->emplace(3);              // one locked access
//   { auto held = slot->lock(); ... }      // several, under one lock

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/mutex.hpp"

namespace quorvel {

template <typename T, typename Value, typename Lock>
class LockedAccess {
 public:
  LockedAccess(Value& value, Lock lock) : value_(value), lock_(std::move(lock)) {}
  Value& operator*() const { return value_; }
  Value* operator->() const { return &value_; }

 private:
  Value& value_;
  Lock lock_;
};

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The analysis cannot follow a lock that leaves the function inside the returned
  // access; that access is the only way to the value, and holds the lock while it lives.
  LockedAccess<T, T, std::unique_lock<Mutex>> lock() NO_THREAD_SAFETY_ANALYSIS {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

template <typename T>
class SharedGuarded {
 public:
  template <typename... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  // Any number of readers at once. Not analysed, as Guarded::lock().
  LockedAccess<T, const T, std::shared_lock<SharedMutex>> read() const NO_THREAD_SAFETY_ANALYSIS {
    return {value_, std::shared_lock(mutex_)};
  }
  // One writer, alone. Not analysed, as Guarded::lock().
  LockedAccess<T, T, std::unique_lock<SharedMutex>> write() NO_THREAD_SAFETY_ANALYSIS {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  mutable SharedMutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
