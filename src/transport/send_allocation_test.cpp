// The MIDI send path allocates nothing per message once the caller's buffers have grown.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "harness/network_lab.hpp"
#include "harness/thread_activity_count.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {
namespace {

// A transport on a simulated machine of its own, for multicast without a real network.
class SendPath : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = testing_support::NetworkLab::create(1);
    if (!lab) {
      GTEST_SKIP() << "needs a network namespace for multicast: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
  }

  // Runs `body(transport)` inside the machine.
  template <typename Body>
  void WithTransport(Body body) {
    lab_->run_in(0, [&] {
      auto recv = TransportManager::create_recv_socket(lab_->address(0));
      ASSERT_TRUE(recv.has_value()) << recv.error().text;
      auto transport = TransportManager::create(lab_->address(0), *recv);
      ASSERT_TRUE(transport.has_value()) << transport.error().text;
      body(**transport);
    });
  }

  std::optional<testing_support::NetworkLab> lab_;
};

TEST_F(SendPath, NoAllocationPerMessageOnceTheBufferHasGrown) {
  WithTransport([](TransportManager& transport) {
    std::vector<std::uint8_t> buffer;
    const std::vector<std::uint8_t> sysex(64, 0x11);
    const std::vector<std::uint8_t> note = {0x90, 0x3C, 0x64};
    // The first send of a name records its counter; the largest message grows the buffer.
    ASSERT_TRUE(transport.send_midi_buffered("midi_sync", sysex, buffer).has_value());

    constexpr int kSends = 4000;
    int sent = 0;
    long allocations_in_successful_sends = 0;
    for (int i = 0; i < kSends; ++i) {
      long allocations = 0;
      Status result;
      {
        const testing_support::ThreadActivityCount activity;
        result = transport.send_midi_buffered("midi_sync", i % 2 == 0 ? note : sysex, buffer);
        allocations = activity.allocations();
      }
      // A failed send (a full socket buffer) carries an error text; only successes count.
      if (result.has_value()) {
        ++sent;
        allocations_in_successful_sends += allocations;
      }
    }
    EXPECT_GT(sent, kSends / 2);
    EXPECT_EQ(allocations_in_successful_sends, 0);
  });
}

TEST_F(SendPath, NoAllocationPerBatchOnceItsBuffersHaveGrown) {
  WithTransport([](TransportManager& transport) {
    const std::vector<std::uint8_t> sysex(64, 0x11);
    const std::vector<std::uint8_t> note = {0x90, 0x3C, 0x64};
    const std::vector<StampedMidi> messages = {{note, 0}, {sysex, 0}, {note, 0}, {note, 0}};
    SendBatch batch(messages.size());
    // The first batch records the name's counter and grows each packet buffer.
    (void)transport.send_midi_batch("midi_sync", messages, batch);

    constexpr int kBatches = 1000;
    int whole_batches = 0;
    long allocations_in_whole_batches = 0;
    for (int i = 0; i < kBatches; ++i) {
      long allocations = 0;
      bool all_sent = true;
      {
        const testing_support::ThreadActivityCount activity;
        for (const Status& sent : transport.send_midi_batch("midi_sync", messages, batch)) {
          all_sent = all_sent && sent.has_value();
        }
        allocations = activity.allocations();
      }
      // A failed send (a full socket buffer) carries an error text; only successes count.
      if (all_sent) {
        ++whole_batches;
        allocations_in_whole_batches += allocations;
      }
    }
    EXPECT_GT(whole_batches, kBatches / 2);
    EXPECT_EQ(allocations_in_whole_batches, 0);
  });
}

// The counters themselves work: otherwise the tests of real-time paths could never fail.
TEST(SendPathCounters, AllocationsAndLocksAreCounted) {
  std::mutex mutex;
  const testing_support::ThreadActivityCount activity;
  auto kept = std::make_unique<std::vector<int>>(100);
  { const std::lock_guard lock(mutex); }
  EXPECT_EQ(activity.allocations(), 2);
  EXPECT_EQ(activity.locks(), 1);
}

}  // namespace
}  // namespace quorvel
