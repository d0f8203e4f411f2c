#include "transport/playout_estimator.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace quorvel {
namespace {

// The signed difference of two times on one clock; wraps as the clock's counter does.
std::int64_t since(std::uint64_t later, std::uint64_t earlier) {
  return static_cast<std::int64_t>(later - earlier);
}

}  // namespace

void PlayoutEstimator::forget() {
  buckets_.fill(Bucket{});
  heard_ = false;
}

void PlayoutEstimator::add(std::int64_t epoch, std::int64_t delay, std::int64_t handled_delay) {
  Bucket& bucket = buckets_[static_cast<std::size_t>(epoch % kBuckets)];
  if (bucket.epoch != epoch) {
    bucket = {.epoch = epoch, .lowest = delay, .highest = handled_delay};
    return;
  }
  bucket.lowest = std::min(bucket.lowest, delay);
  bucket.highest = std::max(bucket.highest, handled_delay);
}

PlayoutEstimator::Window PlayoutEstimator::window(std::int64_t epoch) const {
  Window window{.used = 0,
                .lowest = std::numeric_limits<std::int64_t>::max(),
                .spread_top = std::numeric_limits<std::int64_t>::min()};
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  std::int64_t second = highest;
  for (const Bucket& bucket : buckets_) {
    if (bucket.epoch < 0 || bucket.epoch <= epoch - kBuckets) {
      continue;
    }
    ++window.used;
    window.lowest = std::min(window.lowest, bucket.lowest);
    if (bucket.highest > highest) {
      second = highest;
      highest = bucket.highest;
    } else if (bucket.highest > second) {
      second = bucket.highest;
    }
  }
  // One sub-window's maximum alone may be a spike; two agreeing are the spread.
  window.spread_top = window.used >= 3 ? second : highest;
  return window;
}

bool PlayoutEstimator::young(std::uint64_t arrival_us) const {
  return since(arrival_us, started_at_) < settings_.young_us;
}

PlayoutEstimator::Playout PlayoutEstimator::observe(const Moments& message) {
  const auto [stamp_us, arrival_us, handled_us] = message;
  const std::int64_t delay = since(arrival_us, stamp_us);
  // Our clock set back between the two readings counts as no wait.
  const std::int64_t handled_delay = std::max(delay, since(handled_us, stamp_us));
  if (heard_ && std::abs(delay - last_delay_) > settings_.clock_step_us) {
    forget();
    ++restarts_;
  }
  std::int64_t epoch =
      static_cast<std::int64_t>(arrival_us / static_cast<std::uint64_t>(bucket_us()));
  if (heard_) {
    // Our clock set back: the sample joins the newest sub-window.
    epoch = std::max(epoch, newest_epoch_);
    if (epoch - newest_epoch_ >= kBuckets) {
      forget();  // silent for longer than the window: nothing of it is left
    }
  }
  if (heard_ && !young(arrival_us)) {
    const Window before = window(epoch);
    const std::int64_t spread = before.spread_top - before.lowest;
    if (before.used > 0 && delay < before.lowest - spread - settings_.period_us) {
      forget();
      ++restarts_;
    }
  }
  if (!heard_) {
    started_at_ = arrival_us;
  }
  add(epoch, delay, handled_delay);

  const Window now = window(epoch);
  const std::int64_t needed =
      now.spread_top - now.lowest + settings_.period_us + settings_.guard_us;
  if (!young(arrival_us) && now.lowest > latency_us_) {
    // The smallest delay left the window: the play times stay where they were (the
    // margin takes it in) unless the spread asks for more.
    margin_us_ = std::max(needed, margin_us_ - (now.lowest - latency_us_));
  }
  const bool settled = since(arrival_us, margin_set_at_) >= settings_.window_us;
  if (young(arrival_us) || needed > margin_us_ ||
      (settled && needed < margin_us_ - settings_.guard_us)) {
    margin_us_ = needed;
    margin_set_at_ = arrival_us;
  }
  latency_us_ = now.lowest;
  heard_ = true;
  newest_epoch_ = epoch;
  last_delay_ = delay;

  std::uint64_t play_at = stamp_us + static_cast<std::uint64_t>(latency_us_ + margin_us_);
  // Never before the previous message, unless our own clock was set back meanwhile.
  const std::int64_t behind = since(last_play_, play_at);
  if (played_ && behind > 0 && behind <= settings_.clock_step_us) {
    play_at = last_play_;
  }
  last_play_ = play_at;
  played_ = true;
  return {.play_at_us = play_at, .late = since(play_at, handled_us) < 0};
}

}  // namespace quorvel
