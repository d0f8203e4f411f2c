/*
 * Takes snapshots of a process from outside and turns two of them into rates. read_process_usage()
 * reads the wall clock, then the process's CPU clock, then each thread; usage_between() matches
 * the threads of the two snapshots by id and divides the differences by the wall time between
 * them. The second snapshot must be the later one, with some time in between, since that time is
 * the divisor.
 */
#include "process_usage.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include "harness/monotonic_clock.hpp"
#include "harness/thread_cpu.hpp"

namespace quorvel::bench {
namespace {

// "voluntary_ctxt_switches:\tN" of a task's status file; 0 when it cannot be read.
std::uint64_t voluntary_switches(const std::string& status_path) {
  constexpr std::string_view kField = "voluntary_ctxt_switches:";
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(kField)) {
      // stoull() skips the tab after the colon.
      return std::stoull(line.substr(kField.size()));
    }
  }
  return 0;
}

}  // namespace

Result<ProcessUsage> read_process_usage(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  ProcessUsage usage;
  usage.wall_seconds = static_cast<double>(testing_support::monotonic_ns()) / 1e9;
  // The process's CPU clock counts what the scheduler charged, to the nanosecond; the
  // ticks of /proc/PID/stat would leave a few per cent of a figure of a fraction of a
  // per cent to rounding.
  clockid_t process_clock = 0;
  timespec spent{};
  // The process can end between the two calls, so both are checked; clock_getcpuclockid() returns
  // its error number rather than setting errno.
  if (::clock_getcpuclockid(pid, &process_clock) != 0 ||
      ::clock_gettime(process_clock, &spent) != 0) {
    return Error{"process " + std::to_string(pid) + " is gone"};
  }
  usage.cpu_seconds = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
  for (testing_support::ThreadCpu& thread : testing_support::threads_cpu(std::to_string(pid))) {
    // Read before thread.id is moved out below, as the path needs it. A thread that has ended
    // since the listing yields 0.
    const std::uint64_t switches = voluntary_switches(process + "/task/" + thread.id + "/status");
    usage.threads.push_back(
        {std::move(thread.id), std::move(thread.name), thread.seconds, switches});
  }
  return usage;
}

WindowUsage usage_between(const ProcessUsage& before, const ProcessUsage& after) {
  const double seconds = after.wall_seconds - before.wall_seconds;
  // Holds pointers into before.threads, so erasing an entry below leaves `start` valid.
  std::map<std::string, const ThreadUsage*> earlier;
  for (const ThreadUsage& thread : before.threads) {
    earlier.emplace(thread.id, &thread);
  }
  WindowUsage usage;
  // 0.05 s of CPU in a window of 10 s is 0.5 %.
  usage.cpu_percent = 100.0 * (after.cpu_seconds - before.cpu_seconds) / seconds;
  std::vector<std::pair<double, std::string>> threads;  // CPU seconds, text
  double switches = 0;
  for (const ThreadUsage& thread : after.threads) {
    const auto known = earlier.find(thread.id);
    const ThreadUsage none{};
    const ThreadUsage& start = known == earlier.end() ? none : *known->second;
    if (known != earlier.end()) {
      earlier.erase(known);
    }
    const double cpu = thread.cpu_seconds - start.cpu_seconds;
    // A thread id used again by a new thread starts its count afresh.
    const std::uint64_t since = thread.voluntary_switches >= start.voluntary_switches
                                    ? thread.voluntary_switches - start.voluntary_switches
                                    : thread.voluntary_switches;
    // With counts of 900 before and 40 after, the id was reused and 40 is taken; over 10 s that is
    // 4 sleeps per second.
    const double slept = static_cast<double>(since) / seconds;
    switches += slept;
    if (cpu > 0 || slept > 0) {
      threads.emplace_back(cpu, thread.name + " (" + thread.id + ") " +
                                    std::to_string(std::lround(cpu * 1e3)) + " ms, " +
                                    std::to_string(std::lround(slept)) + "/s");
    }
  }
  usage.voluntary_switches_per_second = switches;
  // Sorted by CPU alone, and stable, so threads with equal CPU keep the order of the reading.
  std::stable_sort(threads.begin(), threads.end(),
                   [](const auto& one, const auto& other) { return one.first > other.first; });
  for (const auto& [cpu, text] : threads) {
    usage.by_thread += (usage.by_thread.empty() ? "" : ", ") + text;
  }
  if (usage.by_thread.empty()) {
    usage.by_thread = "none measurable";
  }
  // Matched entries were erased above, so what remains is the threads found only in the first
  // reading.
  if (!earlier.empty()) {
    usage.by_thread += "; " + std::to_string(earlier.size()) + " thread(s) ended meanwhile";
  }
  return usage;
}

}  // namespace quorvel::bench
