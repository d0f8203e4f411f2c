/*
 * Drives the tracker with a clock that moves only when a test moves it, so gaps are exact and
 * nothing sleeps. The tests follow an interval's life: when enough are known for a tempo, which
 * gaps are accepted, how new ones push out old ones, and what remains after a pause.
 */
#include "midi_format/clock_bpm_tracker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::midi_format {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// 24 pulses per quarter note at 120 bpm: 1/48 s, 20.833 ms to the microsecond.
constexpr nanoseconds k120Bpm{20'833'000};

// The tracker reads a clock the test moves by hand.
class ClockBpmTrackerTest : public testing::Test {
 protected:
  // Moves the clock before recording, so the gap is the distance from the previous pulse; a
  // negative gap makes the clock run backwards.
  std::optional<double> PulseAfter(nanoseconds gap) {
    now_ += gap;
    return tracker_.record_pulse();
  }

  ClockBpmTracker::Clock::time_point now_{std::chrono::hours(1)};
  // Reads now_ through the fixture's address at every pulse, so later changes to now_ reach the
  // tracker without a call.
  ClockBpmTracker tracker_{[this] { return now_; }};
};

std::string Shown(std::optional<double> bpm) { return bpm ? fmt::format("{:.1f}", *bpm) : "none"; }

// Ten intervals take eleven pulses. The rounded gap gives 60 / 0.499992, about 120.002 bpm, hence
// one decimal in the text and the exact formula beside it. Running on to 60 intervals also takes
// the ring past its 24 entries.
TEST_F(ClockBpmTrackerTest, TempoAppearsWithTheTenthInterval) {
  EXPECT_EQ(Shown(tracker_.record_pulse()), "none") << "the first pulse is only a reference";
  for (int interval = 1; interval <= 9; ++interval) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(Shown(PulseAfter(k120Bpm)), "none");
  }
  for (int interval = 10; interval <= 60; ++interval) {
    SCOPED_TRACE(interval);
    const auto bpm = PulseAfter(k120Bpm);
    EXPECT_EQ(Shown(bpm), "120.0");
    EXPECT_NEAR(*bpm, 60.0 / (0.020833 * 24.0), 1e-9);
  }
  EXPECT_EQ(tracker_.interval_count(), ClockBpmTracker::kWindow);
}

TEST_F(ClockBpmTrackerTest, GapsOutsideFourTo250MillisecondsOnlyMoveTheReference) {
  tracker_.record_pulse();
  struct Case {
    nanoseconds gap;
    bool accepted;
  } cases[] = {
      {milliseconds(2), false},     {milliseconds(300), false},
      {microseconds(3'999), false}, {microseconds(250'001), false},
      {nanoseconds(0), false},      {milliseconds(4), true},
      {milliseconds(250), true},    {k120Bpm, true},
  };
  // The 10 ms pulse after each case is itself accepted, so the count grows by one or two per
  // round. The eight rounds add 11 intervals in all, short of 24, where the count would stop
  // growing and hide an acceptance.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    const std::size_t before = tracker_.interval_count();
    PulseAfter(c.gap);
    EXPECT_EQ(tracker_.interval_count(), before + (c.accepted ? 1 : 0));
    // Measured from the rejected pulse, not from the one before it.
    PulseAfter(milliseconds(10));
    EXPECT_EQ(tracker_.interval_count(), before + (c.accepted ? 2 : 1));
  }
}

// The negative gap is measured as zero seconds, which is below the shortest accepted interval.
TEST_F(ClockBpmTrackerTest, AClockGoingBackwardsAddsNothing) {
  tracker_.record_pulse();
  PulseAfter(-milliseconds(10));
  EXPECT_EQ(tracker_.interval_count(), 0U);
}

TEST_F(ClockBpmTrackerTest, WindowAveragesTheLast24Intervals) {
  tracker_.record_pulse();
  for (int i = 0; i < 24; ++i) {
    PulseAfter(milliseconds(10));
  }
  std::optional<double> bpm;
  for (int i = 0; i < 12; ++i) {
    bpm = PulseAfter(milliseconds(20));
  }
  // 12 × 10 ms + 12 × 20 ms: a mean of 15 ms. A window of all 36 would say 187.5.
  EXPECT_NEAR(*bpm, 60.0 / (0.015 * 24.0), 1e-9);
  for (int i = 0; i < 12; ++i) {
    bpm = PulseAfter(milliseconds(20));
  }
  // The last twelve 10 ms gaps have now left the window, so only 20 ms gaps remain: 60 / (0.020 ×
  // 24) = 125.
  EXPECT_NEAR(*bpm, 125.0, 1e-9);
}

TEST_F(ClockBpmTrackerTest, APauseKeepsTheWindow) {
  tracker_.record_pulse();
  for (int i = 0; i < 12; ++i) {
    PulseAfter(k120Bpm);
  }
  EXPECT_EQ(Shown(PulseAfter(std::chrono::seconds(5))), "120.0")
      << "the old intervals still give a tempo after the pause";
  // The rejected 5 s gap still moved the reference, so this one counts as 10 ms and becomes the
  // 13th interval. The mean falls to about 20.0 ms, or roughly 125.0 bpm.
  const auto bpm = PulseAfter(milliseconds(10));
  EXPECT_NEAR(*bpm, 60.0 / ((12 * 0.020833 + 0.010) / 13.0 * 24.0), 1e-9);
}

}  // namespace
}  // namespace quorvel::midi_format
