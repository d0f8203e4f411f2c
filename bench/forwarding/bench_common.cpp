/*
 * Prints figures to standard output and remarks to standard error, which keeps the two apart for
 * whoever parses the figures, and supplies readings of load and CPU time and a sleep that a stop
 * request cuts short.
 */
#include "bench_common.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace quorvel::bench {

using namespace std::chrono_literals;

void figure(const char* name, double value, int decimals) {
  std::printf("%s: %.*f\n", name, decimals, value);
  // Flushed line by line, because standard output into a pipe is block-buffered and would hold the
  // figures back.
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "# %s\n", text.c_str());
  std::fflush(stderr);
}

double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  // Stays -1 when /proc/loadavg cannot be opened.
  double one_minute = -1;
  loadavg >> one_minute;
  return one_minute;
}

double process_cpu_seconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  // Covers all threads of the process; 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

bool pause_for(Clock::duration length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (stop_requested()) {
      return false;
    }
    // Slices of at most 100 ms bound how long a stop request goes unnoticed: a 250 ms pause sleeps
    // about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 100ms));
  }
  return !stop_requested();
}

void print_latency(const std::string& prefix, const LatencySummary& summary, std::uint64_t sent) {
  if (summary.count < sent) {
    note(prefix + ": only " + std::to_string(summary.count) + " of " + std::to_string(sent) +
         " messages arrived in order");
  }
  note(prefix + " distribution: min " + std::to_string(summary.min) + ", p90 " +
       std::to_string(summary.p90) + ", p99.9 " + std::to_string(summary.p999));
  figure((prefix + "_p50").c_str(), summary.p50, 1);
  figure((prefix + "_p99").c_str(), summary.p99, 1);
  figure((prefix + "_max").c_str(), summary.max, 1);
}

std::string describe(std::uint32_t rate, const Progress& progress, std::uint64_t count) {
  return std::to_string(rate) + "/s: " + std::to_string(progress.received) + " of " +
         std::to_string(count) + " arrived, " + std::to_string(progress.faults) +
         " out of sequence";
}

}  // namespace quorvel::bench
