#pragma once
// Clang's thread-safety annotations: which lock guards which field, which locks a function
// needs, takes or must not hold. Clang checks them at compile time under -Wthread-safety
// (the clang build preset); other compilers see nothing.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void bump() EXCLUDES(mutex_);
//   void bump_locked() REQUIRES(mutex_);

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

// On a type: a lock (capability) of the given kind.
#define CAPABILITY(kind) QUORVEL_THREAD_ANNOTATION(capability(kind))
// On a type: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with the lock held (shared is enough to read).
#define GUARDED_BY(lock) QUORVEL_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to is guarded by the lock.
#define PT_GUARDED_BY(lock) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock order between two locks.
#define ACQUIRED_BEFORE(...) QUORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes or releases the lock and returns with it so.
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: the caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: checks at run time that the lock is held; the analysis then assumes it.
#define ASSERT_CAPABILITY(lock) QUORVEL_THREAD_ANNOTATION(assert_capability(lock))

// On a function: it returns a reference to the given lock.
#define RETURN_CAPABILITY(lock) QUORVEL_THREAD_ANNOTATION(lock_returned(lock))

// On a function: not analysed. Every use says why in a comment beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
