#pragma once
// PlayoutEstimator: when to play each message of one sender so that all of them come out
// one constant latency after they were played at the source, whatever the network and the
// sender's MIDI cycle did to each on the way.
//
// It is fed, per message, the sender's time stamp, the local arrival time and the moment
// we got round to it (all in microseconds on the two machines' system clocks, which need
// not agree), and has no clock of its own. What it learns:
//   - latency: the smallest (arrival - stamp) seen over a sliding window. It holds the
//     offset between the two clocks and the fastest transit; a window, rather than the
//     smallest ever, follows the drift between the clocks (tens of ppm), and a transit
//     spike does not move it.
//   - margin: what is added to it, so that nearly every message is handed over before
//     its play time: the spread of (handled - stamp) above the latency (the transit's
//     jitter, the sender's cycle, and how long this machine takes to get to a message
//     once it has arrived), one receiving period (a message must be in before the cycle
//     that plays it starts), and a small guard. The spread is the window's second-highest
//     sub-window maximum, so that one transit spike does not raise everyone's latency: the
//     message that met it arrives late, is played at once and counted.
// The margin rises at once when the spread grows, and is held where it is otherwise, so
// that a spread that wobbles does not move the play times back and forth; it comes down
// in one step once it has been more than the guard too high for a whole window without
// rising. When the smallest delay leaves the window and the latency rises, the margin
// takes that in, so that the play times stay put. During the first second of an
// estimate it follows what was measured.
// A new estimate starts when the sender's stamps jump against the arrivals by more than a
// second (its clock was set), when a message comes faster than anything in the window by
// more than the spread and a period (its clock was set forward by less, or the path got
// shorter: what was learned is stale), and when the sender is heard again after a silence
// longer than the window. Play times never go backwards, so a sender's messages keep
// their order.
//
// The window is kept as kBuckets sub-windows (a minimum and a maximum each), so a message
// costs a constant amount of work and nothing is allocated after construction.
// Thread contract: one owner, no lock. A plain value: copy it freely.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

class PlayoutEstimator {
 public:
  static constexpr std::int64_t kBuckets = 16;

  struct Settings {
    std::int64_t period_us = 1'000;  // the receiving port's cycle
    std::int64_t guard_us = 200;
    std::int64_t window_us = 4'000'000;
    std::int64_t clock_step_us = 1'000'000;  // a larger jump of the stamps is a new clock
    std::int64_t young_us = 1'000'000;       // how long a new estimate follows freely
  };

  struct Playout {
    std::uint64_t play_at_us = 0;  // on the local clock
    bool late = false;             // it arrived after its play time: it plays at once
  };

  PlayoutEstimator() : PlayoutEstimator(Settings{}) {}
  explicit PlayoutEstimator(Settings settings) : settings_(settings) {}

  // One message's moments: when the sender played it (on its clock), and when it arrived
  // and is being handled here (on ours; handled not before it arrived).
  struct Moments {
    std::uint64_t stamp_us = 0;
    std::uint64_t arrival_us = 0;
    std::uint64_t handled_us = 0;
  };

  // One message of the sender: when to play it.
  Playout observe(const Moments& message);

  // The learned latency, on the clocks as they stand (negative when the sender's clock
  // runs ahead of ours by more than the transit), and the margin added to it; both 0
  // before the first message.
  std::int64_t latency_us() const { return latency_us_; }
  std::int64_t margin_us() const { return margin_us_; }
  // How often the sender's clock was set (or its path shortened), each time starting a
  // new estimate.
  std::uint64_t restarts() const { return restarts_; }

 private:
  struct Bucket {
    std::int64_t epoch = -1;   // arrival_us / bucket length; -1: empty
    std::int64_t lowest = 0;   // of (arrival - stamp)
    std::int64_t highest = 0;  // of (handled - stamp)
  };

  // The window ending with sub-window `epoch`: its smallest (arrival - stamp), and the
  // top of the spread above it.
  struct Window {
    std::size_t used = 0;  // sub-windows with a message
    std::int64_t lowest = 0;
    std::int64_t spread_top = 0;
  };

  std::int64_t bucket_us() const { return settings_.window_us / kBuckets; }
  // Drops everything learned: the next message starts a new estimate.
  void forget();
  // Adds one message's (arrival - stamp) and (handled - stamp) to the window.
  void add(std::int64_t epoch, std::int64_t delay, std::int64_t handled_delay);
  Window window(std::int64_t epoch) const;
  bool young(std::uint64_t arrival_us) const;

  Settings settings_;
  std::array<Bucket, static_cast<std::size_t>(kBuckets)> buckets_{};
  bool heard_ = false;  // a message since the estimate began
  std::int64_t newest_epoch_ = 0;
  std::int64_t last_delay_ = 0;   // (arrival - stamp) of the last message
  std::uint64_t started_at_ = 0;  // arrival of the estimate's first message
  std::uint64_t last_play_ = 0;   // no later message plays before it
  bool played_ = false;
  std::int64_t latency_us_ = 0;
  std::int64_t margin_us_ = 0;       // as applied
  std::uint64_t margin_set_at_ = 0;  // the arrival at which it last changed
  std::uint64_t restarts_ = 0;
};

}  // namespace quorvel
