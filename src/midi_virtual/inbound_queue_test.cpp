// The hand-off from the MIDI system's real-time thread: what it carries, in order, and
// that the real-time side allocates nothing and takes no lock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness/thread_activity_count.hpp"
#include "midi_virtual/byte_ring.hpp"
#include "midi_virtual/inbound_queue.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The play time defaults to 0, so an expected value may leave it out and still equal an event
// pushed at time 0.
struct Delivered {
  std::uint32_t endpoint;
  Bytes bytes;
  std::uint64_t played_us = 0;
  bool operator==(const Delivered&) const = default;
};

std::vector<Delivered> Drain(InboundQueue& queue) {
  std::vector<Delivered> delivered;
  queue.drain(
      [&](std::uint32_t endpoint, std::span<const std::uint8_t> bytes, std::uint64_t played_us) {
        // The span is copied into an owned vector, so the result does not depend on how long the
        // queue keeps those bytes valid.
        delivered.push_back({endpoint, Bytes(bytes.begin(), bytes.end()), played_us});
      });
  return delivered;
}

// The size counts both framing bytes, so it must be at least 2 for a framed message; 0 would make
// front() and back() undefined.
Bytes SysEx(std::size_t size) {
  Bytes message(size, 0x22);
  message.front() = 0xF0;
  message.back() = 0xF7;
  return message;
}

// A failed creation is recorded without ending the test, and null is returned. The error text is
// evaluated only on that failure.
std::unique_ptr<InboundQueue> MakeQueue(std::size_t slots, std::size_t spill_bytes) {
  auto queue = InboundQueue::create(slots, spill_bytes);
  EXPECT_TRUE(queue) << queue.error().text;
  return queue ? std::move(*queue) : nullptr;
}

TEST(InboundQueue, ShortAndLongEventsComeOutInOrderWithTheirEndpointsAndTimes) {
  auto queue = MakeQueue(8, 256);
  const std::vector<Delivered> sent = {
      {1, {0x90, 0x3C, 0x64}, 1'700'000'000'000'001},
      {2, SysEx(ShortMidiEvent::kInlineCapacity), 2},      // the longest inline
      {1, SysEx(ShortMidiEvent::kInlineCapacity + 1), 3},  // the shortest spilled
      {3, {0xF8}, 4},
      {2, SysEx(100), 5},
  };
  // Several rounds, so both rings wrap around.
  for (int round = 0; round < 5; ++round) {
    // Five events a round against 8 slots asked for: the second round brings the total to 10, and
    // the drain after each round keeps at most five waiting.
    for (const auto& event : sent) {
      ASSERT_TRUE(queue->push(event.endpoint, event.bytes, event.played_us));
    }
    EXPECT_EQ(Drain(*queue), sent) << "round " << round;
  }
  EXPECT_EQ(queue->dropped(), 0u);
}

TEST(InboundQueue, WhatFindsNoRoomIsDroppedAndCountedAndTheRestStillFlows) {
  auto queue = MakeQueue(4, 64);
  EXPECT_FALSE(queue->push(9, SysEx(200), 0));  // larger than the spill ring
  // All four pushes must succeed, which shows that the oversized event refused above used up no
  // slot.
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(queue->push(1, Bytes{0xC0, i}, 0));
  }
  EXPECT_FALSE(queue->push(1, Bytes{0xC0, 4}, 0));  // every slot taken
  EXPECT_EQ(queue->dropped(), 2u);
  const auto delivered = Drain(*queue);
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered.back().bytes, (Bytes{0xC0, 3}));
  // The drain has freed the slots, so pushing works again, and the refused event 4 must not turn
  // up late.
  EXPECT_TRUE(queue->push(1, Bytes{0xC0, 5}, 0));
  EXPECT_EQ(Drain(*queue), (std::vector<Delivered>{{1, {0xC0, 5}}}));
}

TEST(InboundQueue, ProducerAllocatesNothingAndTakesNoLock) {
  auto queue = MakeQueue(4096, std::size_t{64} * 1024);
  ASSERT_TRUE(queue);
  std::atomic<bool> done{false};
  std::atomic<long> consumed{0};
  std::thread consumer([&] {
    while (!done.load() || consumed.load() < 30000) {
      queue->wait();
      consumed += static_cast<long>(queue->drain([](std::uint32_t, auto, std::uint64_t) {}));
      // Looked at after the drain, so events pushed between the two can still be queued; the inner
      // loop drains until a call returns 0.
      if (queue->stopped()) {
        // The stop comes after the last push: what is still queued was pushed before it.
        while (const auto rest = queue->drain([](std::uint32_t, auto, std::uint64_t) {})) {
          consumed += static_cast<long>(rest);
        }
        return;
      }
    }
  });

  const Bytes note = {0x90, 0x3C, 0x64};
  const Bytes clock = {0xF8};
  const Bytes long_sysex = SysEx(200);  // the spill path keeps to the same rules
  long pushed = 0;
  // Plain variables suffice for these counts: the producer thread writes them and they are read
  // only after its join().
  long allocations = 0;
  long locks = 0;
  std::thread producer([&] {
    // Created inside the producer thread, after the messages were built outside it, so the count
    // covers the loop and not the setup.
    const testing_support::ThreadActivityCount activity;
    for (int i = 0; i < 10000; ++i) {
      // Pointers, because a list of vectors would copy them and add allocations of the test's own.
      for (const Bytes* event : {&note, &clock, &long_sysex}) {
        while (!queue->push(1, *event, 0)) {
          std::this_thread::yield();  // the consumer is behind; a real cycle would drop
        }
        ++pushed;
      }
      // One wake for every three events. A push that finds the queue full follows many earlier
      // wakes, so the consumer is already due to make room.
      queue->wake();
    }
    allocations = activity.allocations();
    locks = activity.locks();
  });
  // The producer must finish before stop(), since the consumer takes its last drain after a stop
  // to be complete.
  producer.join();
  done = true;
  queue->stop();
  consumer.join();

  EXPECT_EQ(pushed, 30000);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(consumed.load(), 30000);
}

TEST(ByteRing, RecordsWrapAroundAndARecordThatDoesNotFitIsRefusedWhole) {
  ByteRing ring(32);
  ASSERT_EQ(ring.capacity(), 32u);
  Bytes out(32);
  // Records of 1 to 9 bytes, each with a 4-byte length: 20 rounds move 173 bytes through 32,
  // passing the end five times.
  for (std::uint8_t round = 0; round < 20; ++round) {
    const Bytes record(static_cast<std::size_t>(round % 9) + 1, round);
    ASSERT_TRUE(ring.push(record));
    ASSERT_EQ(ring.front_size(), record.size());
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(record.size())), record);
  }
  EXPECT_TRUE(ring.push(Bytes(24, 1)));  // 28 of 32 bytes with its length
  EXPECT_FALSE(ring.push(Bytes(1, 2)));  // would need 5
  // The refused push left the waiting record as it was.
  EXPECT_EQ(ring.front_size(), 24u);
  Bytes small(8);
  EXPECT_FALSE(ring.pop(small));  // too small: the record stays
  ring.discard();
  EXPECT_EQ(ring.front_size(), std::nullopt);
  EXPECT_TRUE(ring.push(Bytes(1, 2)));
}

TEST(ByteRing, ARecordPushedInTwoPartsReadsAsOneAndItsHeadAlone) {
  ByteRing ring(32);
  Bytes out(32);
  // Each record takes 7 to 11 bytes: 4 of length, 2 of head and 1 to 5 of body.
  for (std::uint8_t round = 0; round < 12; ++round) {  // wraps around the ring
    const Bytes head{round, 0xAA};
    const Bytes body(static_cast<std::size_t>(round % 5) + 1, round);
    ASSERT_TRUE(ring.push(head, body));
    Bytes peeked(2);
    ASSERT_TRUE(ring.peek_head(peeked));
    EXPECT_EQ(peeked, head);
    // The peek consumed nothing, so the pop still returns the head followed by the body.
    ASSERT_TRUE(ring.pop(out));
    Bytes whole = head;
    whole.insert(whole.end(), body.begin(), body.end());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(whole.size())), whole);
  }
  Bytes longer(3);
  ASSERT_TRUE(ring.push(Bytes{1, 2}, {}));
  EXPECT_FALSE(ring.peek_head(longer)) << "longer than the record";
}

}  // namespace
}  // namespace quorvel
