#pragma once
// Starts a thread that is never joined: it owns everything it uses and ends by itself.
//
// A loop started with start_detached_loop holds a token of detached_loops() until its
// inputs (its references to devices, transports and the MIDI manager) are destroyed, so
// the engine's shutdown can wait, with a bound, until no such thread holds any of them,
// and the last MIDI manager reference is let go on the main thread.

#include <pthread.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/loop_tracker.hpp"
#include "base/result.hpp"

namespace quorvel {

template <typename Body>
Status start_detached_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return Error{std::string("failed to spawn thread: ") + error.what()};
  }
  return {};
}

// Names the calling thread, for ps, top and per-thread CPU figures (at most 15 bytes).
inline void name_this_thread(const char* name) {
#if defined(__APPLE__)
  (void)pthread_setname_np(name);
#else
  (void)pthread_setname_np(pthread_self(), name);
#endif
}

// The tokens of every detached loop of this process.
inline LoopTracker& detached_loops() {
  // Never destroyed: a loop may still end while the process exits.
  static LoopTracker* const tracker = new LoopTracker();  // NOLINT(cppcoreguidelines-owning-memory)
  return *tracker;
}

// Starts `run(inputs)` on a detached thread named `name` that owns the inputs.
template <typename Inputs>
Status start_detached_loop(const char* name, void (*run)(Inputs), Inputs inputs) {
  return start_detached_thread([name, run, owned = std::optional<Inputs>(std::move(inputs)),
                                token = detached_loops().take_token()]() mutable {
    name_this_thread(name);
    run(std::move(*owned));
    owned.reset();    // whatever the move left behind goes too,
    token.release();  // before the shutdown may go on
  });
}

}  // namespace quorvel
