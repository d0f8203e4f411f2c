#pragma once
// Watchdog: ends a benchmark that does not end in time. Past its time limit it requests a
// stop (stop_request.hpp), so that the run unwinds and its destructors take down what it
// made; past a grace period as well, it ends every process in the run's network
// namespaces (a simulated machine's process 1 takes its whole machine with it), deletes
// the namespaces and ends this process. Processes the run started under a parent-death
// signal (its machines, the JACK server) die with it.
//
// Made and destroyed by the benchmark's main thread; its own thread does the watching.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel::bench {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds time_limit, std::vector<std::string> namespaces);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

 private:
  void watch(std::chrono::seconds time_limit, const std::vector<std::string>& namespaces);
  // True once done, false when `deadline` passes first.
  bool wait_for_done(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);

  Mutex mutex_;
  CondVar ended_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace quorvel::bench
