// The table of steady senders: one estimate per sender and port, the late count, and the
// bound on how many it follows.

#include "transport/steady_senders.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

using Clock = SteadySenders::Clock;

// Stamps are offsets from this fixed base, so the expected play times are exact sums whatever the
// time of the run.
constexpr std::uint64_t kStart = 1'700'000'000'000'000;
constexpr std::uint32_t kKeys = 0x895A251D;
constexpr std::uint32_t kPads = 0x12345678;
constexpr std::int64_t kPeriod = 5'333;

// A message stamped `stamp_us` and handled the moment it arrived.
PlayoutEstimator::Moments At(std::uint64_t stamp_us, std::uint64_t arrival_us) {
  return {.stamp_us = stamp_us, .arrival_us = arrival_us, .handled_us = arrival_us};
}

// The pointer leads into `senders` and holds only while that vector lives unchanged; null means no
// entry has both the id and the hash.
const SteadySenders::Sender* Find(const std::vector<SteadySenders::Sender>& senders, const Uuid& id,
                                  std::uint32_t device_hash) {
  const auto found = std::find_if(senders.begin(), senders.end(), [&](const auto& sender) {
    return sender.sender_id == id && sender.device_hash == device_hash;
  });
  return found == senders.end() ? nullptr : &*found;
}

TEST(SteadySenders, EachSenderAndPortIsLearnedOnItsOwnAndItsLateMessagesCounted) {
  SteadySenders table;
  const Uuid near = new_uuid_v4();
  const Uuid far = new_uuid_v4();
  const Clock::time_point now = Clock::now();
  // `near` arrives 300 µs after its stamps, `far` (whose clock is 2 s behind) 2 s + 900 µs.
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::uint64_t sent = kStart + i * 10'000;
    for (const std::uint32_t port : {kKeys, kPads}) {
      table.played(table.schedule(near, port, At(sent, sent + 300), kPeriod, now), false);
    }
    table.played(table.schedule(far, kKeys, At(sent - 2'000'000, sent + 900), kPeriod, now),
                 i % 10 == 0);
  }
  // Sent at the same moment, the two senders' messages play one learned latency later each.
  const auto near_play =
      table.schedule(near, kKeys, At(kStart + 1'000'000, kStart + 1'000'300), kPeriod, now);
  const auto far_play =
      table.schedule(far, kKeys, At(kStart - 1'000'000, kStart + 1'000'900), kPeriod, now);
  EXPECT_EQ(near_play.play_at_us, kStart + 1'000'300 + kPeriod + 200);
  EXPECT_EQ(far_play.play_at_us, kStart + 1'000'900 + kPeriod + 200);

  const auto senders = table.senders();
  ASSERT_EQ(senders.size(), 3U);
  const auto* near_keys = Find(senders, near, kKeys);
  const auto* far_keys = Find(senders, far, kKeys);
  ASSERT_TRUE(near_keys && far_keys && Find(senders, near, kPads));
  EXPECT_EQ(near_keys->latency_us, 300);
  EXPECT_EQ(near_keys->margin_us, kPeriod + 200);
  EXPECT_EQ(far_keys->latency_us, 2'000'900);
  EXPECT_EQ(far_keys->played, 100U);
  EXPECT_EQ(far_keys->late, 10U);
  EXPECT_EQ(near_keys->late, 0U);
}

TEST(SteadySenders, AtTheBoundTheLeastRecentlyHeardSenderGoes) {
  SteadySenders table;
  const Clock::time_point start = Clock::now();
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i <= SteadySenders::kMaxSenders; ++i) {
    ids.push_back(new_uuid_v4());
    table.schedule(ids.back(), kKeys, At(kStart, kStart + 300), kPeriod,
                   start + std::chrono::milliseconds(i));
  }
  const auto senders = table.senders();
  EXPECT_EQ(senders.size(), SteadySenders::kMaxSenders);
  EXPECT_EQ(Find(senders, ids.front(), kKeys), nullptr);
  EXPECT_NE(Find(senders, ids.back(), kKeys), nullptr);
}

}  // namespace
}  // namespace quorvel
