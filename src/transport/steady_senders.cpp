/*
 * Follows each sender and port in a numbered slot: the receiving thread keeps the working state in
 * followed_, and a copy of its figures for readers sits at the same slot number in published_.
 * schedule() finds or makes the slot, feeds the message to the estimator and returns the slot with
 * the play time. The caller hands that result to played() once the message has gone out, which
 * counts it without a second lookup. senders() reads only the published copies, so it never
 * touches the receiving thread's table.
 */
#include "transport/steady_senders.hpp"

#include "base/sequence_lock.hpp"

namespace quorvel {

SteadySenders::SteadySenders()
    : index_(kMaxSenders),
      followed_(kMaxSenders),
      published_(std::make_unique<Published[]>(kMaxSenders)) {}

std::size_t SteadySenders::slot_of(const Uuid& sender_id, std::uint32_t device_hash,
                                   std::int64_t period_us, Clock::time_point now) {
  const StreamKey key{sender_id, device_hash};
  // A known sender keeps its estimator and counts. period_us is read only when a slot is made, so
  // a different period passed later does not change the estimate.
  if (const std::size_t slot = index_.find(key);
      slot != SlotIndex<StreamKey, StreamKeyHash>::kNone) {
    return slot;
  }
  if (index_.full()) {
    // With 256 streams followed, a 257th takes the place of the one with the earliest last_heard.
    const std::size_t oldest =
        index_.least_used([&](std::size_t slot) { return followed_[slot].last_heard; });
    {
      // The braces end this write before the next one begins: the freed slot is the one insert()
      // gives back, and two writes must not overlap on one version.
      const SequenceWrite writing(published_[oldest].version);
      published_[oldest].in_use.store(false, std::memory_order_release);
    }
    index_.erase(oldest);
  }
  const std::size_t slot = index_.insert(key);
  followed_[slot] = Followed{.estimator = PlayoutEstimator({.period_us = period_us}),
                             .played = 0,
                             .late = 0,
                             .last_heard = now};
  Published& shown = published_[slot];
  const SequenceWrite writing(shown.version);
  const std::array<std::uint64_t, 2> id = uuid_words(sender_id);
  shown.sender_id[0].store(id[0], std::memory_order_release);
  shown.sender_id[1].store(id[1], std::memory_order_release);
  shown.device_hash.store(device_hash, std::memory_order_release);
  shown.played.store(0, std::memory_order_release);
  shown.late.store(0, std::memory_order_release);
  shown.in_use.store(true, std::memory_order_release);
  return slot;
}

SteadySenders::Scheduled SteadySenders::schedule(const Uuid& sender_id, std::uint32_t device_hash,
                                                 const PlayoutEstimator::Moments& message,
                                                 std::int64_t period_us, Clock::time_point now) {
  const std::size_t slot = slot_of(sender_id, device_hash, period_us, now);
  Followed& followed = followed_[slot];
  // Eviction compares this time, so it must be refreshed for every message.
  followed.last_heard = now;
  const PlayoutEstimator::Playout playout = followed.estimator.observe(message);
  Published& shown = published_[slot];
  // Opened only after the estimator has run, which keeps the write short.
  const SequenceWrite writing(shown.version);
  shown.latency_us.store(followed.estimator.latency_us(), std::memory_order_release);
  shown.margin_us.store(followed.estimator.margin_us(), std::memory_order_release);
  return {.slot = slot, .play_at_us = playout.play_at_us, .late = playout.late};
}

void SteadySenders::played(const Scheduled& scheduled, bool late) {
  Followed& followed = followed_[scheduled.slot];
  ++followed.played;
  followed.late += late ? 1 : 0;
  Published& shown = published_[scheduled.slot];
  const SequenceWrite writing(shown.version);
  shown.played.store(followed.played, std::memory_order_release);
  shown.late.store(followed.late, std::memory_order_release);
}

std::optional<SteadySenders::Sender> SteadySenders::read(std::size_t slot) const {
  const Published& shown = published_[slot];
  // An unused slot gives an empty inner optional, a copy that could not be had an empty outer one;
  // value_or makes both "no sender".
  return sequence_read(
             shown.version,
             [&]() -> std::optional<Sender> {
               if (!shown.in_use.load(std::memory_order_acquire)) {
                 return std::nullopt;
               }
               return Sender{
                   .sender_id = uuid_of_words(shown.sender_id[0].load(std::memory_order_acquire),
                                              shown.sender_id[1].load(std::memory_order_acquire)),
                   .device_hash = shown.device_hash.load(std::memory_order_acquire),
                   .latency_us = shown.latency_us.load(std::memory_order_acquire),
                   .margin_us = shown.margin_us.load(std::memory_order_acquire),
                   .played = shown.played.load(std::memory_order_acquire),
                   .late = shown.late.load(std::memory_order_acquire)};
             })
      .value_or(std::nullopt);
}

std::vector<SteadySenders::Sender> SteadySenders::senders() const {
  std::vector<Sender> senders;
  // Slots are read one after another, so the list is not a picture of one instant.
  for (std::size_t slot = 0; slot < kMaxSenders; ++slot) {
    if (std::optional<Sender> sender = read(slot)) {
      senders.push_back(*sender);
    }
  }
  return senders;
}

}  // namespace quorvel
