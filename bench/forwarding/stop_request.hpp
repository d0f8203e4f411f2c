#pragma once
// The forwarding benchmark's one "stop now" flag: raised by SIGINT, SIGTERM or SIGHUP, or
// by the benchmark's own time limit. Every wait of the benchmark looks at it, so that
// the program unwinds and its destructors take down the namespaces, processes and JACK
// server it made. Safe from any thread and from a signal handler.

#include <signal.h>

#include <atomic>

namespace quorvel::bench {

inline std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "raised from a signal handler");

inline bool stop_requested() { return stop_flag.load(std::memory_order_relaxed); }
inline void request_stop() { stop_flag.store(true, std::memory_order_relaxed); }

// Without SA_RESTART, so that a wait in poll() or a sleep returns at once with EINTR.
inline void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = [](int) { request_stop(); };
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace quorvel::bench
