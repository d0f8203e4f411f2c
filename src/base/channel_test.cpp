/*
 * Drives bounded and unbounded channels through their sender, receiver and closer handles,
 * checking results a caller can see: send outcomes, closure, timeouts, per-sender order and the
 * thread a value is handled on. The early tests stay mostly on one thread, while the later ones
 * race real threads and use short sleeps to bring a receiver into a waiting state. A receiving
 * loop ends only once the channel closes, so tests that drain to the end first drop the sender
 * they kept. ServingThread runs serve() in the background and records what was handled, for the
 * ChannelServe tests to inspect after joining it.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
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
  // The refused 4 is not queued, which is why the drain below yields 2, 3, 5 and then nothing.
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
  // A copy, so two senders exist here; only the loss of the receiver can cause the disconnected
  // result.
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
  // Copying makes a second sender on the same channel, so resetting the first must not close it.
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
    // Gives the main thread time to block in recv() first, so that the reset has to wake it.
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  dropper.join();
}

TEST(ChannelClosure, ACloserEndsABlockedReceiverAfterWhatWasQueuedWhileSendersRemain) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // Taken before rx is moved into the thread, since the closer must come from a receiver still
  // held here.
  const ChannelCloser<int> closer = rx.closer();
  ASSERT_TRUE(tx.send(1));
  std::vector<std::optional<int>> received;
  std::thread receiver([&, receiving_end = std::move(rx)]() mutable {
    // Three receives for two values: the third can return only because of close(), as tx stays
    // alive throughout.
    for (int i = 0; i < 3; ++i) {
      received.push_back(receiving_end.recv());
    }
  });
  std::this_thread::sleep_for(20ms);  // the receiver took 1 and waits
  ASSERT_TRUE(tx.send(2));
  closer.close();
  // The vector has no lock, so it may be read only after the join.
  receiver.join();
  EXPECT_EQ(received, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
  EXPECT_EQ(tx.try_send(3), SendResult::kDisconnected) << "refused once closed";
  EXPECT_TRUE(tx.is_disconnected());
}

TEST(ChannelReceive, TimedReceiveTimesOutThenDelivers) {
  auto [tx, rx] = make_unbounded_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::nullopt);
  // Only the lower bound is checked, because a loaded machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread sender([sending_end = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    sending_end.send(42);
  });
  // The long bound is just a ceiling; the value comes after about 10ms and should end the wait
  // then.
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
  // next[id] is the number expected from that sender: after {2, 0} arrives, next[2] is 1 and {2,
  // 1} must follow, whatever the other senders interleave.
  std::vector<int> next(kSenders, 0);
  int received = 0;
  // Ends on the empty result of a closed channel. Had the original sender not been dropped above,
  // this would block for ever after the threads finish.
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
    // A refused value is skipped, not retried, so the accepted numbers may have gaps.
    for (int n = 0; n < 50000; ++n) {
      if (tx.try_send(n) == SendResult::kSent) {
        accepted.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  int received = 0;
  int last = -1;
  while (auto value = rx.recv()) {
    // Strictly rising rather than consecutive: 70 may follow 63 if those between were refused, but
    // a repeat or a step back fails.
    ASSERT_GT(*value, last);
    last = *value;
    ++received;
  }
  producer.join();
  // The relaxed counter is exact here because join() orders all of the producer's increments
  // before this load.
  EXPECT_EQ(received, accepted.load());
}

// Serves `rx` on a thread of its own, in batches of at most `max_batch`; the values
// handled, in order, and the sizes of the batches, once it ends.
class ServingThread {
 public:
  using Handled = std::vector<std::pair<int, std::thread::id>>;

  explicit ServingThread(Receiver<int> rx, std::chrono::microseconds work_per_value = {},
                         std::size_t max_batch = 64)
      : thread_([this, rx = std::move(rx), work_per_value, max_batch]() mutable {
          rx.serve(max_batch, [&](std::span<int> batch) {
            // fetch_add returns the earlier value, so anything but 0 means another thread is still
            // inside the handler. This matters because a batch may run on a sender's thread as
            // well as on the receiver's.
            EXPECT_EQ(busy_.fetch_add(1), 0) << "two batches handled at once";
            batch_sizes_.push_back(batch.size());
            for (const int value : batch) {
              handled_.emplace_back(value, std::this_thread::get_id());
              std::this_thread::sleep_for(work_per_value);
            }
            busy_.fetch_sub(1);
            // Raised after the whole batch is recorded, so a count that includes a value means its
            // handling is done.
            count_.fetch_add(static_cast<int>(batch.size()));
          });
        }) {}
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  ~ServingThread() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Waits for serve() to end (every sender gone).
  Handled finish() {
    // Makes the unlocked records readable here, and leaves the thread unjoinable so that the
    // destructor skips its own join.
    thread_.join();
    return handled_;
  }
  // Call before finish(): a joined thread has only the default id, which would match no handled
  // value.
  std::thread::id id() const { return thread_.get_id(); }
  int count() const { return count_.load(); }
  // Read after finish().
  const std::vector<std::size_t>& batch_sizes() const { return batch_sizes_; }

 private:
  std::atomic<int> busy_{0};
  std::atomic<int> count_{0};
  // Written one batch at a time (checked by busy_).
  Handled handled_;
  std::vector<std::size_t> batch_sizes_;
  // Declared last so that the counters and vectors exist before the thread starts using them.
  std::thread thread_;
};

TEST(ChannelServe, AValueSentToAnIdleReceiverIsHandledOnTheSendersThread) {
  auto channel = make_unbounded_channel<int>();
  ServingThread serving(std::move(channel.receiver));
  // Once a first value has been handled, the receiver serves, and a pause makes it idle.
  ASSERT_EQ(channel.sender.try_send(0), SendResult::kSent);
  while (serving.count() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  for (const int value : {1, 2}) {
    // Long enough for the receiver to go back to waiting, the state in which the sender is
    // expected to run the handler itself.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(channel.sender.try_send(value), SendResult::kSent);
    // Value 0 was counted already, so after sending 1 the count must be 2.
    EXPECT_EQ(serving.count(), value + 1) << "handled before try_send returned";
  }
  { auto drop = std::move(channel.sender); }
  const auto handled = serving.finish();
  ASSERT_EQ(handled.size(), 3U);
  EXPECT_EQ(handled[1], std::make_pair(1, std::this_thread::get_id()));
  EXPECT_EQ(handled[2], std::make_pair(2, std::this_thread::get_id()));
}

TEST(ChannelServe, ValuesWaitingAreHandledByTheReceiverInBoundedBatchesAndTheChannelStillCloses) {
  auto channel = make_unbounded_channel<int>();
  // Queued before serve() starts, so no sender can handle them and the receiver must.
  for (const int value : {5, 6, 7}) {
    ASSERT_TRUE(channel.sender.send(value));
  }
  { auto drop = std::move(channel.sender); }
  ServingThread serving(std::move(channel.receiver), {}, 2);
  const std::thread::id receiver = serving.id();
  const auto handled = serving.finish();
  EXPECT_EQ(handled, (ServingThread::Handled{{5, receiver}, {6, receiver}, {7, receiver}}));
  // Three values with a limit of two make one full batch and a remainder of one.
  EXPECT_EQ(serving.batch_sizes(), (std::vector<std::size_t>{2, 1}));
}

TEST(ChannelServe, ConcurrentSendersAreHandledOneAtATimeEachInOrder) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 2000;
  auto channel = make_unbounded_channel<int>();
  // A slow handler, so that senders find it busy and queue, and it drains after them.
  ServingThread serving(std::move(channel.receiver), 20us);
  std::vector<std::thread> threads;
  threads.reserve(kSenders);
  for (int id = 0; id < kSenders; ++id) {
    threads.emplace_back([tx = channel.sender, id]() mutable {
      for (int n = 0; n < kPerSender; ++n) {
        // Packs sender and sequence into one int: sender 2 with n = 5 sends 4005, and below 4005 /
        // 2000 gives 2 and 4005 % 2000 gives 5.
        ASSERT_EQ(tx.try_send((id * kPerSender) + n), SendResult::kSent);
      }
    });
  }
  { auto drop = std::move(channel.sender); }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::thread::id receiver = serving.id();
  const auto handled = serving.finish();
  ASSERT_EQ(handled.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<int> next(kSenders, 0);
  bool receiver_helped = false;
  for (const auto& [value, thread] : handled) {
    ASSERT_EQ(value % kPerSender, next[static_cast<std::size_t>(value / kPerSender)]++);
    receiver_helped |= thread == receiver;
  }
  EXPECT_TRUE(receiver_helped) << "values queued behind a busy handler go to the receiver";
}

TEST(ChannelServe, AStreamFasterThanTheHandlerIsCarriedByTheReceiverToo) {
  constexpr int kValues = 200;
  auto channel = make_unbounded_channel<int>();
  // Each value costs at least 200us to handle while the loop sends without pause, so a backlog
  // builds up.
  ServingThread serving(std::move(channel.receiver), 200us);
  for (int n = 0; n < kValues; ++n) {
    ASSERT_EQ(channel.sender.try_send(n), SendResult::kSent);
  }
  { auto drop = std::move(channel.sender); }
  const std::thread::id receiver = serving.id();
  const auto handled = serving.finish();
  ASSERT_EQ(handled.size(), static_cast<std::size_t>(kValues));
  int by_receiver = 0;
  for (int n = 0; n < kValues; ++n) {
    EXPECT_EQ(handled[static_cast<std::size_t>(n)].first, n);
    by_receiver += handled[static_cast<std::size_t>(n)].second == receiver ? 1 : 0;
  }
  // More than 100 of the 200 values must have run on the receiver's thread.
  EXPECT_GT(by_receiver, kValues / 2) << "the sender must not be left to carry the stream";
}

}  // namespace
}  // namespace quorvel
