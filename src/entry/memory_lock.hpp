#pragma once
// Keeps the engine's memory in RAM, so that neither the MIDI threads nor the JACK
// callback wait for a page to come back from swap.
//
// mlockall with MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT: pages are locked as they are
// touched, not all at once. The engine's working set is small (code, the rings, which are
// pre-faulted when made, the heap in use), while its address space is large and mostly
// untouched (8 MiB reserved per thread stack, malloc's arenas); populating all of it, as
// the plain form does, would cost many times the working set.
//
// The system counts a whole future mapping against RLIMIT_MEMLOCK, so under a finite
// limit every later mapping (a thread's stack) could fail: the memory is locked only
// when the limit is unlimited or the process may exceed it (CAP_IPC_LOCK).
//
// Thread contract: called once, on the main thread, before the engine's threads start.

#include <sys/resource.h>

#include <optional>
#include <string>

namespace quorvel {

// Whether to lock, given the soft RLIMIT_MEMLOCK and whether the process holds
// CAP_IPC_LOCK.
bool memory_lock_allowed(rlim_t limit, bool may_exceed_limit);

// Locks the memory where the limits allow; otherwise, or when the system refuses, the
// one line the engine says about it.
std::optional<std::string> lock_engine_memory();

}  // namespace quorvel
