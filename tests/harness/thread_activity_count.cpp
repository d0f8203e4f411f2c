/*
 * Counts calls of operator new and pthread_mutex_lock by replacing both for the whole process.
 * Each replacement asks counted() whether the calling thread is of interest, by its own
 * thread-local flag or as the one watched thread. The totals are shared and never reset; a
 * ThreadActivityCount notes them at construction and reports the difference.
 */
#include "harness/thread_activity_count.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
// A thread counted from outside it, while `watching`.
std::atomic<bool> watching{false};
std::atomic<pthread_t> watched{};

// The acquire pairs with the release in the constructor, so a thread that sees `watching` true
// also sees the id stored in `watched`.
bool counted() {
  return counting || (watching.load(std::memory_order_acquire) &&
                      pthread_equal(pthread_self(), watched.load(std::memory_order_relaxed)) != 0);
}
std::atomic<long> allocations_counted{0};
std::atomic<long> locks_counted{0};

void* allocate(std::size_t size) {
  if (counted()) {
    allocations_counted.fetch_add(1, std::memory_order_relaxed);
  }
  // operator new must not return null for size 0, but malloc(0) may, so one byte is asked for.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

using LockFunction = int (*)(pthread_mutex_t*);

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (counted()) {
    locks_counted.fetch_add(1, std::memory_order_relaxed);
  }
  // RTLD_NEXT finds the next definition after this one; a plain call by name would recurse into
  // this function.
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real(mutex);
}

namespace quorvel::testing_support {

ThreadActivityCount::ThreadActivityCount()
    : allocations_at_start_(allocations_counted.load()), locks_at_start_(locks_counted.load()) {
  counting = true;
}

ThreadActivityCount::ThreadActivityCount(pthread_t other)
    : allocations_at_start_(allocations_counted.load()),
      locks_at_start_(locks_counted.load()),
      other_(true) {
  watched.store(other, std::memory_order_relaxed);
  watching.store(true, std::memory_order_release);
}

ThreadActivityCount::~ThreadActivityCount() {
  if (other_) {
    watching.store(false, std::memory_order_release);
  } else {
    // The flag is thread-local, so this form must be destroyed on the thread that built it.
    counting = false;
  }
}

long ThreadActivityCount::allocations() const {
  return allocations_counted.load() - allocations_at_start_;
}

long ThreadActivityCount::locks() const { return locks_counted.load() - locks_at_start_; }

}  // namespace quorvel::testing_support
