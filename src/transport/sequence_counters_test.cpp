// Per-name packet counters of a transport.

#include "transport/sequence_counters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "transport/device_hash.hpp"

namespace quorvel {
namespace {

TEST(SequenceCounters, StartAtZeroAndCountUp) {
  SequenceCounters counters;
  EXPECT_EQ(counters.next("midi_sync").sequence, 0u);
  EXPECT_EQ(counters.next("midi_sync").sequence, 1u);
  EXPECT_EQ(counters.next("midi_sync").sequence, 2u);
  EXPECT_EQ(counters.next("other").sequence, 0u);
  // This call takes number 3 as well; only its hash is looked at.
  EXPECT_EQ(counters.next("midi_sync").device_hash, device_hash("midi_sync"));
}

TEST(SequenceCounters, WrapAfterTheLast32BitValue) {
  SequenceCounters counters;
  // The name is still unknown here, so set_last creates its entry; the next number is one above
  // the value set.
  counters.set_last("clock", 0xFFFFFFFE);
  EXPECT_EQ(counters.next("clock").sequence, 0xFFFFFFFFu);
  EXPECT_EQ(counters.next("clock").sequence, 0u) << "the 4,294,967,297th packet";
  EXPECT_EQ(counters.next("clock").sequence, 1u);
}

TEST(SequenceCounters, CaseVariantsCountApartButShareTheHash) {
  SequenceCounters counters;
  counters.next("Port");
  counters.next("Port");
  const auto lower = counters.next("port");
  const auto upper = counters.next("Port");
  EXPECT_EQ(lower.sequence, 0u);
  // Two earlier calls took 0 and 1 for this spelling, and the call for the other spelling in
  // between did not move it.
  EXPECT_EQ(upper.sequence, 2u);
  EXPECT_EQ(lower.device_hash, upper.device_hash);
}

TEST(SequenceCounters, ConcurrentSendersNeverShareANumber) {
  SequenceCounters counters;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start, so each thread appends to a vector of its own and the outer
  // one never changes under them; the results need no lock and are read only after the joins.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        seen[static_cast<std::size_t>(t)].push_back(counters.next("shared").sequence);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<std::uint32_t> all;
  for (const auto& part : seen) {
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  // Sorted, the 20,000 numbers must equal their own indexes, 0 to 19,999: a duplicate or a skipped
  // number would show as a mismatch.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], i) << "each number handed out exactly once";
  }
}

}  // namespace
}  // namespace quorvel
