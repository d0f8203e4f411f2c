#pragma once
// What the benchmarks of simulated machines share: the figure and note lines they print,
// waits that give way to a stop request (stop_request.hpp), and the wait for numbered
// messages to arrive.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "latency_summary.hpp"
#include "stop_request.hpp"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

// A message that has not arrived this long after the previous one never will.
inline constexpr std::chrono::seconds kArrivalStall{1};
inline constexpr std::chrono::milliseconds kPoll{20};
inline constexpr std::chrono::seconds kReplyWait{10};

// "NAME: VALUE" on standard output, with `decimals` digits after the point.
void figure(const char* name, double value, int decimals);
// "# TEXT" on standard error.
void note(const std::string& text);
// PREFIX_p50, PREFIX_p99 and PREFIX_max as figures, the rest of the distribution as a note.
void print_latency(const std::string& prefix, const LatencySummary& summary, std::uint64_t sent);

double load_average();
double process_cpu_seconds();

// Sleeps, unless a stop is requested meanwhile; false then.
bool pause_for(Clock::duration length);

struct Progress {
  std::uint64_t received = 0;
  std::uint64_t faults = 0;
  bool complete(std::uint64_t count) const { return received == count && faults == 0; }
};

// Polls `progress` until `count` messages have arrived or arrivals stall.
template <typename ReadProgress>
Result<Progress> wait_for_arrivals(std::uint64_t count, ReadProgress read_progress) {
  auto last_change = Clock::now();
  std::uint64_t last_received = 0;
  for (;;) {
    Result<Progress> progress = read_progress();
    if (!progress || progress->received >= count) {
      return progress;
    }
    if (progress->received != last_received) {
      last_received = progress->received;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > kArrivalStall) {
      return progress;
    }
    if (stop_requested()) {
      return Error{"stopped"};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// "RATE/s: N of COUNT arrived, M out of sequence".
std::string describe(std::uint32_t rate, const Progress& progress, std::uint64_t count);

}  // namespace quorvel::bench
