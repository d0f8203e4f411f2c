#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, RefusesBeyondItsBoundAndAcceptsAgainOnceDrained) {
  auto [tx, rx] = make_bounded_channel<int>(3);
  EXPECT_EQ(tx.try_send(1), SendResult::kSent);
  EXPECT_EQ(tx.try_send(2), SendResult::kSent);
  EXPECT_EQ(tx.try_send(3), SendResult::kSent);
  EXPECT_EQ(tx.try_send(4), SendResult::kFull);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(5), SendResult::kSent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 5);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(BoundedChannel, SenderSeesDisconnectedOnceReceiverIsGone) {
  auto channel = make_bounded_channel<int>(2);
  Sender<int> tx = channel.sender;
  { auto gone = std::move(channel.receiver); }
  EXPECT_EQ(tx.try_send(1), SendResult::kDisconnected);
  EXPECT_TRUE(tx.is_disconnected());
}

TEST(UnboundedChannel, NeverReportsFull) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(tx.try_send(i), SendResult::kSent);
  }
  EXPECT_EQ(rx.size(), 100000U);
}

TEST(ChannelClosure, ClosesOnlyWhenTheLastSenderIsGoneAndQueueDrained) {
  auto channel = make_unbounded_channel<int>();
  auto rx = std::move(channel.receiver);
  std::optional<Sender<int>> first(std::move(channel.sender));
  std::optional<Sender<int>> second(*first);
  ASSERT_TRUE(first->send(7));
  first.reset();
  EXPECT_FALSE(rx.is_closed());
  second.reset();
  EXPECT_FALSE(rx.is_closed()) << "a value is still waiting";
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), std::nullopt) << "recv returns at once on a closed channel";
}

TEST(ChannelClosure, BlockedReceiverWakesWhenLastSenderDrops) {
  auto channel = make_unbounded_channel<int>();
  auto rx = std::move(channel.receiver);
  std::optional<Sender<int>> tx(std::move(channel.sender));
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  dropper.join();
}

TEST(ChannelReceive, TimedReceiveTimesOutThenDelivers) {
  auto [tx, rx] = make_unbounded_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread sender([sending_end = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    sending_end.send(42);
  });
  EXPECT_EQ(rx.recv_for(5s), 42);
  sender.join();
}

TEST(ChannelOrdering, EachSendersValuesArriveInOrderAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  auto channel = make_unbounded_channel<std::pair<int, int>>();
  auto rx = std::move(channel.receiver);
  std::vector<std::thread> threads;
  threads.reserve(kSenders);
  for (int id = 0; id < kSenders; ++id) {
    threads.emplace_back([tx = channel.sender, id]() mutable {
      for (int n = 0; n < kPerSender; ++n) {
        tx.send({id, n});
      }
    });
  }
  { auto drop = std::move(channel.sender); }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  while (auto value = rx.recv()) {
    ASSERT_EQ(value->second, next[static_cast<std::size_t>(value->first)]++);
    ++received;
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(received, kSenders * kPerSender);
}

TEST(ChannelOrdering, BoundedChannelUnderContentionLosesNothingItAccepted) {
  auto channel = make_bounded_channel<int>(64);
  auto rx = std::move(channel.receiver);
  std::atomic<int> accepted{0};
  std::thread producer([tx = std::move(channel.sender), &accepted]() mutable {
    for (int n = 0; n < 50000; ++n) {
      if (tx.try_send(n) == SendResult::kSent) {
        accepted.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  int received = 0;
  int last = -1;
  while (auto value = rx.recv()) {
    ASSERT_GT(*value, last);
    last = *value;
    ++received;
  }
  producer.join();
  EXPECT_EQ(received, accepted.load());
}

}  // namespace
}  // namespace quorvel
