// The dispatcher's route to a port on a real MIDI system: a private JACK server (dummy
// driver), with outside JACK clients listening as music applications do.

#include "app/port_route.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/jack_server.hpp"
#include "harness/jack_server_test.hpp"
#include "harness/thread_activity_count.hpp"
#include "midi_virtual/jack_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::JackMidiPeer;
using testing_support::JackServerTest;
using testing_support::ThreadActivityCount;

MidiBytes Note(int i) {
  return {0x90, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(1 + i % 127)};
}

// A System Exclusive message of `size` bytes whose body says which one it is.
MidiBytes SysEx(std::size_t size, int index) {
  MidiBytes message(size, static_cast<std::uint8_t>(index % 128));
  message.front() = 0xF0;
  message.back() = 0xF7;
  return message;
}

class PortRouteJackTest : public JackServerTest {
 protected:
  void SetUp() override {
    JackServerTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    manager_ = std::make_shared<SharedGuarded<MidiManager>>(make_jack_backend());
  }

  // A receiving port with its route, and an application listening to it.
  struct Listened {
    std::unique_ptr<PortRoute> route;
    std::unique_ptr<JackMidiPeer> application;
  };
  Listened OpenListened(const std::string& name) {
    EXPECT_TRUE(manager_->write()->create_virtual_device(name, DeviceMode::RX, false));
    auto peer = Peer(name + "-app");
    if (!peer) {
      return {};
    }
    const Status connected =
        server_->connect("Quorvel:" + jack_port_short_name(name, false), peer->input_port());
    EXPECT_TRUE(connected) << connected.error().text;
    return {std::make_unique<PortRoute>(DeviceRxInfo{.name = name,
                                                     .monitor = MonitorTap(monitor_),
                                                     .midi_manager = manager_,
                                                     .sender_id = {},
                                                     .loopback = false}),
            std::move(peer)};
  }

  MonitorSettings monitor_;
  SharedMidiManager manager_;
};

TEST_F(PortRouteJackTest, AMessageReachesTheJackRingWithoutALockOrAnAllocation) {
  Listened synth = OpenListened("synth");
  ASSERT_TRUE(synth.route);
  constexpr int kMessages = 2000;
  long allocations = 0;
  long locks = 0;
  for (int i = 0; i < kMessages; ++i) {
    const MidiBytes message = Note(i);  // made outside the count
    {
      const ThreadActivityCount activity;
      ASSERT_TRUE(synth.route->deliver(message));
      allocations += activity.allocations();
      locks += activity.locks();
    }
    if (i % 100 == 99) {
      std::this_thread::sleep_for(5ms);  // a few cycles' worth at a time
    }
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
  EXPECT_FALSE(synth.route->holding());
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(synth.application->receive(3s), Note(i)) << "message " << i;
  }
}

// One port flooded with large System Exclusive messages, far more than its MIDI system
// takes at once, while another carries notes: the notes never wait, and the flooded
// port's messages are held back for it, arrive in order, and what did not fit is counted.
TEST_F(PortRouteJackTest, AFullPortHoldsItsMessagesBackWithoutDelayingAnother) {
  Listened dump = OpenListened("dump");
  Listened keys = OpenListened("keys");
  ASSERT_TRUE(dump.route && keys.route);
  constexpr int kDumps = 64;  // 1 MiB: more than the port's queue and its hold-back
  constexpr std::size_t kDumpSize = 16000;
  bool held_at_some_point = false;
  for (int i = 0; i < kDumps; ++i) {
    ASSERT_TRUE(dump.route->deliver(SysEx(kDumpSize, i)));
    held_at_some_point = held_at_some_point || dump.route->holding();
    ASSERT_TRUE(keys.route->deliver(Note(i)));
    EXPECT_FALSE(keys.route->holding()) << "the notes never wait behind the dump";
  }
  EXPECT_TRUE(held_at_some_point);
  for (int i = 0; i < kDumps; ++i) {
    EXPECT_EQ(keys.application->receive(3s), Note(i)) << "note " << i;
  }

  const std::uint64_t lost = dump.route->take_lost();
  EXPECT_GT(lost, 0U) << "1 MiB at once cannot all be kept";
  std::vector<std::uint8_t> scratch(kDumpSize);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dump.route->release_held(scratch) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(dump.route->holding());
  // What arrives is a run from the first message on, whole and in order; the lost ones
  // are the last.
  const int kept = kDumps - static_cast<int>(lost);
  for (int i = 0; i < kept; ++i) {
    ASSERT_EQ(dump.application->receive(5s), SysEx(kDumpSize, i)) << "dump " << i;
  }
  EXPECT_EQ(dump.application->receive(300ms), std::nullopt);
}

}  // namespace
}  // namespace quorvel
