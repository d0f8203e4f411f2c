#pragma once
// Estimates a MIDI clock stream's tempo from the spacing of its clock pulses (0xF8).
//
// One tracker per stream of clock messages, owned and used by one thread only; it has
// no lock. It is never reset: after a pause the old intervals stay in the window and
// are replaced one by one by new ones.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorvel::midi_format {

class ClockBpmTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the tracker reads the arrival time of a pulse; tests hand in a fake clock.
  using NowFunction = std::function<Clock::time_point()>;

  // The window of accepted intervals, and how many must be known before a tempo is given.
  static constexpr std::size_t kWindow = 24;
  static constexpr std::size_t kMinimumIntervals = 10;
  // Gaps outside 4 ms to 250 ms (625 to 10 bpm) are not part of a running clock.
  static constexpr double kShortestInterval = 0.004;
  static constexpr double kLongestInterval = 0.25;
  static constexpr double kPulsesPerQuarterNote = 24.0;

  // Reads the process's monotonic clock.
  ClockBpmTracker();
  explicit ClockBpmTracker(NowFunction now);

  // Notes a clock pulse arriving now. Returns the tempo in beats per minute once at
  // least kMinimumIntervals intervals are known: the mean of the window, oldest first.
  std::optional<double> record_pulse();
  // The same for a pulse played at `at` (a port that plays messages at their own time).
  std::optional<double> record_pulse_at(Clock::time_point at);

  std::size_t interval_count() const { return count_; }

 private:
  NowFunction now_;
  // The accepted gaps in seconds, a ring of kWindow entries: the oldest sits at oldest_.
  std::array<double, kWindow> intervals_{};
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
  std::optional<Clock::time_point> last_pulse_;
};

}  // namespace quorvel::midi_format
