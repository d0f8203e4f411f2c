// The bounded wait for threads that are never joined.

#include "base/loop_tracker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// With a zero bound the wait can only report the present state, so true means a fresh tracker
// counts as released.
TEST(LoopTrackerTest, WaitEndsAtOnceWhenNoTokenIsHeld) {
  LoopTracker tracker;
  EXPECT_TRUE(tracker.wait_until_released(0ms));
}

TEST(LoopTrackerTest, WaitGivesUpAtItsBoundWhileATokenIsHeld) {
  LoopTracker tracker;
  LoopToken held = tracker.take_token();
  // Taken before the wait, so the measured time covers the whole bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tracker.wait_until_released(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LoopTrackerTest, WaitEndsWhenTheLastTokenGoesOnAnotherThread) {
  LoopTracker tracker;
  // The optional lets the test destroy this token by reset(), while the second goes through
  // release().
  std::optional<LoopToken> first(tracker.take_token());
  LoopToken second = tracker.take_token();
  std::thread holder([token = std::move(second)]() mutable {
    std::this_thread::sleep_for(50ms);
    token.release();
  });
  first.reset();
  // The bound is far above the holder's 50 ms sleep, so a slow machine does not fail the test.
  EXPECT_TRUE(tracker.wait_until_released(10s));
  // EXPECT above lets a failure still reach this join; destroying a joinable std::thread would
  // terminate the process.
  holder.join();
}

TEST(LoopTrackerTest, TokensTakenAfterAWaitBelongToTheNextWait) {
  LoopTracker tracker;
  EXPECT_TRUE(tracker.wait_until_released(0ms));
  std::optional<LoopToken> later(tracker.take_token());
  EXPECT_FALSE(tracker.wait_until_released(20ms));
  // The token outlived a failed wait; the following wait sees only newer tokens.
  EXPECT_TRUE(tracker.wait_until_released(0ms));
  later.reset();
}

TEST(LoopTrackerTest, AMovedTokenIsReleasedOnlyOnce) {
  LoopTracker tracker;
  LoopToken token = tracker.take_token();
  LoopToken moved = std::move(token);
  token.release();  // NOLINT(bugprone-use-after-move): the moved-from token holds nothing
  // Still false because `moved` holds the token; had the release through `token` counted, this
  // would be true.
  EXPECT_FALSE(tracker.wait_until_released(20ms));
}

}  // namespace
}  // namespace quorvel
