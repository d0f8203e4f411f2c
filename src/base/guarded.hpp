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

  LockedAccess<T, T, std::unique_lock<std::mutex>> lock() {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  std::mutex mutex_;
  T value_;
};

template <typename T>
class SharedGuarded {
 public:
  template <typename... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  // Any number of readers at once.
  LockedAccess<T, const T, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  // One writer, alone.
  LockedAccess<T, T, std::unique_lock<std::shared_mutex>> write() {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace quorvel
