#include "midi_format/clock_bpm_tracker.hpp"

#include <cstdint>
#include <utility>

namespace quorvel::midi_format {
namespace {

// Whole seconds plus nanoseconds / 1e9; a clock that went backwards gives zero.
double seconds_between(ClockBpmTracker::Clock::time_point from,
                       ClockBpmTracker::Clock::time_point to) {
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  if (nanos <= 0) {
    return 0.0;
  }
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Whole seconds, then the rest: no nanosecond is lost to the double's 53-bit mantissa.
  return static_cast<double>(nanos / kNanosPerSecond) +  // NOLINT(bugprone-integer-division)
         static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

}  // namespace

ClockBpmTracker::ClockBpmTracker() : ClockBpmTracker([] { return Clock::now(); }) {}

ClockBpmTracker::ClockBpmTracker(NowFunction now) : now_(std::move(now)) {}

std::optional<double> ClockBpmTracker::record_pulse() { return record_pulse_at(now_()); }

std::optional<double> ClockBpmTracker::record_pulse_at(Clock::time_point now) {
  if (last_pulse_) {
    const double dt = seconds_between(*last_pulse_, now);
    if (dt >= kShortestInterval && dt <= kLongestInterval) {
      if (count_ == kWindow) {
        intervals_[oldest_] = dt;  // the newest takes the oldest's place
        oldest_ = (oldest_ + 1) % kWindow;
      } else {
        intervals_[(oldest_ + count_) % kWindow] = dt;
        ++count_;
      }
    }
  }
  last_pulse_ = now;

  if (count_ < kMinimumIntervals) {
    return std::nullopt;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < count_; ++i) {
    sum += intervals_[(oldest_ + i) % kWindow];
  }
  const double mean = sum / static_cast<double>(count_);
  return 60.0 / (mean * kPulsesPerQuarterNote);
}

}  // namespace quorvel::midi_format
