// The receive path as it runs in the engine, counted for what a real-time path must not
// do: real datagrams from another simulated machine, through the dispatcher, into a
// private JACK server (dummy driver), whose process callback hands them to an outside
// JACK client as a music application listens.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/receive_dispatcher.hpp"
#include "harness/console_capture.hpp"
#include "harness/jack_server.hpp"
#include "harness/jack_server_test.hpp"
#include "harness/network_lab.hpp"
#include "harness/thread_activity_count.hpp"
#include "midi_virtual/jack_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;
using testing_support::JackMidiPeer;
using testing_support::NetworkLab;
using testing_support::ThreadActivityCount;

// A note on and its note off, by index: the guard sees nothing left held.
MidiBytes Message(int i) {
  const auto note = static_cast<std::uint8_t>(i / 2 % 128);
  return i % 2 == 0 ? MidiBytes{0x90, note, 100} : MidiBytes{0x80, note, 0};
}

class ReceivePathTest : public testing_support::JackServerTest {
 protected:
  void SetUp() override {
    JackServerTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no network lab: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    manager_ = std::make_shared<SharedGuarded<MidiManager>>(make_jack_backend());
    ASSERT_TRUE(manager_->write()->create_virtual_device("keys", DeviceMode::RX, false));
    auto application = JackMidiPeer::open("synth");
    ASSERT_TRUE(application) << application.error().text;
    application_ = std::move(*application);
    ASSERT_TRUE(server_->connect("Quorvel:" + jack_port_short_name("keys", false),
                                 application_->input_port()));

    const std::string sending = lab_->address(0);
    const std::string receiving = lab_->address(1);
    for (auto* sender : {&first_sender_, &second_sender_}) {
      *sender = lab_->run_in(0, [&] { return Transport(sending, sending); });
      ASSERT_TRUE(*sender);
    }
    receiver_ = lab_->run_in(1, [&] { return Transport(receiving, receiving); });
    ASSERT_TRUE(receiver_);
  }

  void TearDown() override {
    if (dispatcher_.joinable()) {
      stop_->request();
      dispatcher_.join();
    }
  }

  // A transport on `address`, with a receive socket joined there.
  static std::shared_ptr<TransportManager> Transport(const std::string& address,
                                                     const std::string& join) {
    auto socket = TransportManager::create_recv_socket(join);
    if (!socket) {
      return nullptr;
    }
    auto transport = TransportManager::create(address, *socket);
    return transport ? *transport : nullptr;
  }

  // `steady`: the port's timing is steady.
  void StartDispatcher(bool steady = false) {
    DeviceRxMap devices;
    devices.emplace(TransportManager::device_hash_for("keys"),
                    DeviceRxInfo{.name = "keys",
                                 .monitor = MonitorTap(monitor_),
                                 .midi_manager = manager_,
                                 .sender_id = receiver_->transport_id(),
                                 .loopback = false,
                                 .steady = steady});
    dispatcher_ = std::thread(run_receive_dispatcher,
                              DispatcherInputs{.transport = receiver_,
                                               .pong_sender = std::make_shared<PongSlot>(),
                                               .devices = std::move(devices),
                                               .stop = stop_,
                                               .instance_id = new_uuid_v4(),
                                               .losses = losses_});
  }

  // Sends messages `from` to `to` from `sender`, a few cycles' worth at a time.
  void Send(TransportManager& sender, int from, int to) {
    std::vector<std::uint8_t> buffer;
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(sender.send_midi_buffered("keys", Message(i), buffer));
      if (i % 50 == 49) {
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  // From the datagram on the socket to the port's JACK ring: no lock and no allocation,
  // for a sender heard before and for one heard for the first time.
  void ExpectDispatcherTakesNoLockAndNoAllocation(bool steady);
  // The JACK client's process callback, while it hands received messages to a listener,
  // takes messages an application sends into a port, and clears the ports it serves.
  void ExpectCallbackTakesNoLockAndNoAllocation(bool steady);

  void ExpectHeard(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_EQ(application_->receive(3s), Message(i)) << "message " << i;
    }
  }

  ConsoleCapture console_;
  std::optional<NetworkLab> lab_;
  MonitorSettings monitor_;
  SharedMidiManager manager_;
  std::unique_ptr<JackMidiPeer> application_;
  std::shared_ptr<TransportManager> first_sender_;
  std::shared_ptr<TransportManager> second_sender_;
  std::shared_ptr<TransportManager> receiver_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<ReceiveLosses> losses_ = std::make_shared<ReceiveLosses>();
  std::thread dispatcher_;
};

TEST_F(ReceivePathTest, AReceivedMessageTakesNoLockAndNoAllocationOnItsWayToJack) {
  ExpectDispatcherTakesNoLockAndNoAllocation(false);
}

TEST_F(ReceivePathTest, OnASteadyPortAReceivedMessageTakesNoLockAndNoAllocationEither) {
  ExpectDispatcherTakesNoLockAndNoAllocation(true);
}

void ReceivePathTest::ExpectDispatcherTakesNoLockAndNoAllocation(bool steady) {
  StartDispatcher(steady);
  Send(*first_sender_, 0, 2);  // the dispatcher is running and has heard one sender
  ExpectHeard(0, 2);

  constexpr int kMessages = 2000;
  long allocations = 0;
  long locks = 0;
  {
    const ThreadActivityCount dispatcher(dispatcher_.native_handle());
    Send(*second_sender_, 2, 4);  // a new sender
    Send(*first_sender_, 4, kMessages);
    ExpectHeard(2, kMessages);
    allocations = dispatcher.allocations();
    locks = dispatcher.locks();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
  const ReceiveLosses::Counts counts = losses_->counts();
  EXPECT_EQ(counts.sequence_gaps, 0U);
  EXPECT_EQ(counts.streams.size(), 2U) << "both senders, as the peer report reads them";
}

TEST_F(ReceivePathTest, TheProcessCallbackTakesNoLockAndNoAllocation) {
  ExpectCallbackTakesNoLockAndNoAllocation(false);
}

// Where it plays messages at their frames too.
TEST_F(ReceivePathTest, ServingASteadyPortTheProcessCallbackTakesNoLockAndNoAllocation) {
  ExpectCallbackTakesNoLockAndNoAllocation(true);
}

void ReceivePathTest::ExpectCallbackTakesNoLockAndNoAllocation(bool steady) {
  auto reader = manager_->write()->create_virtual_device("pads", DeviceMode::TX, false);
  ASSERT_TRUE(reader);
  auto player = JackMidiPeer::open("player");
  ASSERT_TRUE(player) << player.error().text;
  ASSERT_TRUE(
      server_->connect((*player)->output_port(), "Quorvel:" + jack_port_short_name("pads", true)));
  const std::optional<pthread_t> process = jack_client_process_thread();
  ASSERT_TRUE(process);
  StartDispatcher(steady);

  constexpr int kMessages = 1000;
  long allocations = 0;
  long locks = 0;
  {
    const ThreadActivityCount callback(*process);
    Send(*first_sender_, 0, kMessages);
    for (int i = 0; i < kMessages; ++i) {
      (*player)->send(Message(i));
    }
    ExpectHeard(0, kMessages);
    std::this_thread::sleep_for(100ms);  // some cycles with nothing to do
    allocations = callback.allocations();
    locks = callback.locks();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
}

}  // namespace
}  // namespace quorvel
