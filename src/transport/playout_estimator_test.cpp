// The play-out estimate on a fake clock: one simulated sender whose clock is offset from
// ours, drifts, or is set, over a link whose transit varies and now and then spikes.

#include "transport/playout_estimator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace quorvel {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000'000;  // µs since the epoch, on our clock
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kPeriod = 1'000;
constexpr std::int64_t kGuard = 200;

// The sender as our clock sees it: its clock reads `offset_us` ahead of ours and gains
// `drift_ppm` (from the start); each message takes `transit_us` plus up to `jitter_us`,
// and once arrived waits up to `handling_us` until we get round to it.
struct Link {
  std::int64_t offset_us = 0;
  double drift_ppm = 0;
  std::int64_t transit_us = 300;
  std::int64_t jitter_us = 200;
  std::int64_t handling_us = 0;
};

// `actual` is `expected`, give or take `tolerance`.
testing::AssertionResult Within(std::int64_t actual, std::int64_t expected,
                                std::int64_t tolerance) {
  if (std::abs(actual - expected) <= tolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << actual << " is not within " << tolerance << " of " << expected;
}

struct Heard {
  std::int64_t sent_us = 0;  // when it was played at the source, on our clock
  std::uint64_t arrival_us = 0;
  PlayoutEstimator::Playout playout;
  bool spiked = false;
  // What the listener hears: play time less the moment it was played at the source.
  std::int64_t latency() const {
    return static_cast<std::int64_t>(playout.play_at_us - kStart) - sent_us;
  }
};

class PlayoutEstimatorTest : public testing::Test {
 protected:
  // One message every `gap_us` from `from_us` to `to_us` (our clock, from the start), fed
  // in the order they arrive; `extra(i)` adds transit to the i-th of them.
  void Send(const Link& link, std::int64_t from_us, std::int64_t to_us, std::int64_t gap_us,
            const std::function<std::int64_t(int)>& extra = {}) {
    struct InFlight {
      std::int64_t sent_us;
      std::uint64_t stamp_us;
      std::uint64_t arrival_us;
      bool spiked;
    };
    std::vector<InFlight> messages;
    std::uniform_int_distribution<std::int64_t> jitter(0, link.jitter_us);
    std::uniform_int_distribution<std::int64_t> handling(0, link.handling_us);
    int i = 0;
    for (std::int64_t sent = from_us; sent < to_us; sent += gap_us, ++i) {
      const auto drift =
          static_cast<std::int64_t>(static_cast<double>(sent) * link.drift_ppm / 1e6);
      const std::int64_t added = extra ? extra(i) : 0;
      messages.push_back(
          {.sent_us = sent,
           .stamp_us = kStart + static_cast<std::uint64_t>(sent + link.offset_us + drift),
           .arrival_us = kStart + static_cast<std::uint64_t>(sent + link.transit_us +
                                                             jitter(random_) + added),
           .spiked = added > 0});
    }
    std::stable_sort(messages.begin(), messages.end(), [](const InFlight& a, const InFlight& b) {
      return a.arrival_us < b.arrival_us;
    });
    // Handled in the order they arrived, none before the one ahead of it.
    std::uint64_t handled = 0;
    for (const InFlight& message : messages) {
      handled =
          std::max(handled, message.arrival_us + static_cast<std::uint64_t>(handling(random_)));
      heard_.push_back({.sent_us = message.sent_us,
                        .arrival_us = message.arrival_us,
                        .playout = estimator_.observe({.stamp_us = message.stamp_us,
                                                       .arrival_us = message.arrival_us,
                                                       .handled_us = handled}),
                        .spiked = message.spiked});
    }
  }

  // The smallest and largest latency of the messages sent from `from_us` on that were
  // on time.
  std::pair<std::int64_t, std::int64_t> SteadyRange(std::int64_t from_us) const {
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    for (const Heard& heard : heard_) {
      if (heard.sent_us >= from_us && !heard.playout.late) {
        low = std::min(low, heard.latency());
        high = std::max(high, heard.latency());
      }
    }
    return {low, high};
  }

  long Late() const {
    return std::count_if(heard_.begin(), heard_.end(),
                         [](const Heard& heard) { return heard.playout.late; });
  }

  // Play times in the order the messages arrived never go back.
  void ExpectInOrder() const {
    for (std::size_t i = 1; i < heard_.size(); ++i) {
      ASSERT_GE(heard_[i].playout.play_at_us, heard_[i - 1].playout.play_at_us) << "message " << i;
    }
  }

  // A new sender over the same transits.
  void Restart() {
    random_ = std::mt19937{29};
    estimator_ = PlayoutEstimator({.period_us = kPeriod, .guard_us = kGuard});
    heard_.clear();
  }

  std::mt19937 random_{29};
  PlayoutEstimator estimator_{{.period_us = kPeriod, .guard_us = kGuard}};
  std::vector<Heard> heard_;
};

// Wherever the sender's clock stands, the latency is learned once and then kept: the
// fastest transit, plus its spread, one period and the guard.
TEST_F(PlayoutEstimatorTest, AFixedOffsetGivesOneConstantLatency) {
  for (const std::int64_t offset : {std::int64_t{0}, 5 * kSecond, -3 * kSecond, 3600 * kSecond}) {
    SCOPED_TRACE(offset);
    Restart();
    const Link link{.offset_us = offset};
    Send(link, 0, 10 * kSecond, 10'000);

    EXPECT_EQ(Late(), 0);
    const auto [low, high] = SteadyRange(kSecond);
    EXPECT_LE(high - low, 20) << "after the first second";
    EXPECT_GE(low, link.transit_us + link.jitter_us * 9 / 10 + kPeriod + kGuard);
    // Plus what the window's smallest delay moves as its sub-windows pass.
    EXPECT_LE(high, link.transit_us + link.jitter_us + kPeriod + kGuard + 10);
    EXPECT_TRUE(Within(estimator_.latency_us(), link.transit_us - offset, 10));
    EXPECT_TRUE(Within(estimator_.margin_us(), link.jitter_us + kPeriod + kGuard, 30));
    EXPECT_EQ(estimator_.restarts(), 0U);
  }
}

// A receiver slow to get round to what arrived (a busy or slow machine) hands messages
// over later than they came in: the margin covers that wait too, so none plays late,
// while the latency stays the fastest transit.
TEST_F(PlayoutEstimatorTest, TheWaitBeforeAMessageIsHandledIsCoveredByTheMargin) {
  const Link link{.offset_us = kSecond, .handling_us = 1'500};
  Send(link, 0, 10 * kSecond, 10'000);

  EXPECT_EQ(Late(), 0);
  const auto [low, high] = SteadyRange(kSecond);
  EXPECT_LE(high - low, 50) << "after the first second: the top of a wider spread wobbles more";
  EXPECT_TRUE(Within(estimator_.latency_us(), link.transit_us - link.offset_us, 10));
  EXPECT_TRUE(
      Within(estimator_.margin_us(), link.jitter_us + link.handling_us + kPeriod + kGuard, 60));
}

// 100 ppm either way moves the clocks 60 ms apart in ten minutes; the latency stays put.
TEST_F(PlayoutEstimatorTest, ADriftOfAHundredPpmIsFollowedForTenMinutes) {
  for (const double ppm : {100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    Restart();
    const Link link{.offset_us = 2 * kSecond, .drift_ppm = ppm};
    constexpr std::int64_t kTenMinutes = 600 * kSecond;
    Send(link, 0, kTenMinutes, 20'000);

    EXPECT_EQ(Late(), 0);
    const auto [low, high] = SteadyRange(5 * kSecond);
    // Once the window is full, what moves it is the slow coming and going of the transit's
    // extremes in the spread, and the drift within one sub-window.
    EXPECT_LE(high - low, 150) << "once the window is full";
    // The window's smallest delay lags a rising one by the window's length at most.
    const std::int64_t drifted = link.offset_us + static_cast<std::int64_t>(ppm * 600);
    constexpr std::int64_t kWindowLag = 400;  // µs: 4 s at 100 ppm
    EXPECT_TRUE(
        Within(estimator_.latency_us(), link.transit_us - drifted, kWindowLag + link.jitter_us));
    EXPECT_EQ(estimator_.restarts(), 0U);
  }
}

// A message held up on the way arrives late and plays at once; it moves no other one.
TEST_F(PlayoutEstimatorTest, ATransitSpikeMakesOnlyItsOwnMessageLate) {
  const Link link{.offset_us = kSecond};
  constexpr int kEveryFiveSeconds = 500;  // of messages 10 ms apart
  const auto spike = [](int i) { return i % kEveryFiveSeconds == 250 ? 25'000 : 0; };
  Send(link, 0, 20 * kSecond, 10'000, spike);
  const std::vector<Heard> spiked = heard_;
  const std::int64_t latency = estimator_.latency_us();
  const std::int64_t margin = estimator_.margin_us();

  Restart();  // the same transits, without the spikes
  Send(link, 0, 20 * kSecond, 10'000);
  ASSERT_EQ(Late(), 0);

  std::vector<std::int64_t> unspiked(heard_.size());
  for (const Heard& heard : heard_) {
    unspiked[static_cast<std::size_t>(heard.sent_us / 10'000)] = heard.latency();
  }
  int late = 0;
  for (const Heard& heard : spiked) {
    SCOPED_TRACE(heard.sent_us);
    EXPECT_EQ(heard.playout.late, heard.spiked);
    late += heard.playout.late ? 1 : 0;
    if (!heard.spiked) {
      EXPECT_TRUE(
          Within(heard.latency(), unspiked[static_cast<std::size_t>(heard.sent_us / 10'000)], 10));
    }
  }
  EXPECT_EQ(late, 4);
  EXPECT_TRUE(Within(latency, estimator_.latency_us(), 5));
  EXPECT_TRUE(Within(margin, estimator_.margin_us(), 10));
}

// A stretch of slower transit raises the latency while it lasts; some seconds after it,
// the latency is back where it was.
TEST_F(PlayoutEstimatorTest, AfterACongestionTheLatencyComesBackDown) {
  Send({.transit_us = 300}, 0, 5 * kSecond, 10'000);
  const auto before = SteadyRange(kSecond);
  Send({.transit_us = 3'000}, 5 * kSecond, 7 * kSecond, 10'000);
  Send({.transit_us = 300}, 7 * kSecond, 20 * kSecond, 10'000);

  const auto [low, high] = SteadyRange(16 * kSecond);
  EXPECT_TRUE(Within(low, before.first, 20));
  EXPECT_TRUE(Within(high, before.second, 20));
  EXPECT_LE(Late(), 50) << "until the spread has seen the congestion";
}

// A sender whose clock is set starts a new estimate: nothing is held back for the old
// one, nothing is played before what came earlier.
TEST_F(PlayoutEstimatorTest, AClockStepStartsANewEstimate) {
  const struct {
    const char* what;
    std::int64_t step_us;
    std::uint64_t restarts;
  } kCases[] = {
      {"ten seconds forward", 10 * kSecond, 1},
      {"ten seconds back", -10 * kSecond, 1},
      {"half a second forward", kSecond / 2, 1},
      {"half a second back: late until the spread has seen it", -kSecond / 2, 0},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    Restart();
    const Link before{.offset_us = kSecond};
    Link after = before;
    after.offset_us += row.step_us;
    Send(before, 0, 10 * kSecond, 10'000);
    Send(after, 10 * kSecond, 20 * kSecond, 10'000);

    ExpectInOrder();
    EXPECT_EQ(estimator_.restarts(), row.restarts);
    for (const Heard& heard : heard_) {
      ASSERT_LE(static_cast<std::int64_t>(heard.playout.play_at_us - heard.arrival_us),
                after.jitter_us + kPeriod + kGuard + 10)
          << "held back: message sent at " << heard.sent_us;
    }
    const auto [low, high] = SteadyRange(12 * kSecond);
    EXPECT_LE(high - low, 20) << "after the step";
    EXPECT_LE(Late(), 50);
  }
}

// Heard again after a silence longer than the window, a sender is learned anew: a path
// that became slower meanwhile makes no message late beyond the first.
TEST_F(PlayoutEstimatorTest, ASilenceLongerThanTheWindowStartsAfresh) {
  Send({.transit_us = 300}, 0, 5 * kSecond, 10'000);
  Send({.transit_us = 4'000}, 20 * kSecond, 25 * kSecond, 10'000);

  EXPECT_EQ(Late(), 0);
  EXPECT_TRUE(Within(estimator_.latency_us(), 4'000, 10));
  const auto [low, high] = SteadyRange(21 * kSecond);
  EXPECT_LE(high - low, 20);
}

}  // namespace
}  // namespace quorvel
