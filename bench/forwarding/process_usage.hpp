#pragma once
// What a running process has spent, read from /proc from outside, as a system monitor
// reads it: the CPU of all its threads (its CPU clock, to the nanosecond, which keeps the
// time of threads that have ended) and, thread by thread, CPU and voluntary context
// switches (/proc/PID/task/*). A voluntary switch is a thread going to sleep, so over a
// window at rest they count the process's wake-ups. The kernel reports a thread's CPU in
// clock ticks (10 ms here): those figures only say where the time went.
//
// Plain functions for any one thread; another user's process needs root.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::bench {

struct ThreadUsage {
  std::string id;    // the thread id, as text
  std::string name;  // its name ("comm")
  double cpu_seconds = 0;
  std::uint64_t voluntary_switches = 0;
};

struct ProcessUsage {
  double cpu_seconds = 0;   // all threads, ended ones included
  double wall_seconds = 0;  // CLOCK_MONOTONIC when it was read
  std::vector<ThreadUsage> threads;
};

// An error when the process is gone.
Result<ProcessUsage> read_process_usage(pid_t pid);

// Between two readings of one process.
struct WindowUsage {
  double cpu_percent = 0;  // of one core
  // Summed over the threads of the later reading (a thread that ended in between is
  // missed; `by_thread` says when one did).
  double voluntary_switches_per_second = 0;
  // "name (id) N ms, M/s, ..." for each thread that ran or slept, the most CPU first.
  std::string by_thread;
};
WindowUsage usage_between(const ProcessUsage& before, const ProcessUsage& after);

}  // namespace quorvel::bench
