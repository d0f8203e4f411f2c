// The application's shutdown: its MIDI-path threads let go before the shutdown returns.

#include "entry/engine_shutdown.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/receive_dispatcher.hpp"
#include "harness/console_capture.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;

class EngineShutdownTest : public testing::Test {
 protected:
  // A dispatcher as the start-up starts one: its port holds the manager of the moment.
  void StartDispatcher(SharedFlag stop) {
    DeviceRxMap devices;
    devices.emplace(
        1, DeviceRxInfo{"keys", MonitorTap(app_->monitor), app_->midi_manager(), {}, false});
    ASSERT_TRUE(start_receive_dispatcher(DispatcherInputs{
        .pong_sender = app_->pong_sender,
        .devices = std::move(devices),
        .stop = std::move(stop),
        .instance_id = app_->instance_id,
        .receive = []() -> Result<std::optional<ReceivedPacket>> {
          std::this_thread::sleep_for(5ms);  // a receive time-out
          return std::optional<ReceivedPacket>();
        },
    }));
  }

  ConsoleCapture console_;
  std::optional<QuorvelApp> app_{std::in_place, std::make_shared<MemoryBackend>()};
};

TEST_F(EngineShutdownTest, TheLastMidiManagerReferenceIsGoneWhenItReturns) {
  StartDispatcher(app_->dispatcher_stop);
  const std::weak_ptr<SharedGuarded<MidiManager>> manager = app_->midi_manager();
  EXPECT_TRUE(shut_down_application(app_));
  EXPECT_FALSE(app_.has_value());
  EXPECT_TRUE(manager.expired());
  EXPECT_EQ(
      console_.count([](const LogMessage& line) { return line.text == "UDP dispatcher stopped"; }),
      1U);
}

TEST_F(EngineShutdownTest, ALoopThatDoesNotEndHoldsTheShutdownOnlyForItsBound) {
  auto own_stop = std::make_shared<std::atomic<bool>>(false);
  StartDispatcher(own_stop);
  const std::weak_ptr<SharedGuarded<MidiManager>> manager = app_->midi_manager();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shut_down_application(app_, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(manager.expired()) << "the loop still runs with its manager";
  own_stop->store(true);  // the failed wait has moved on: watch the manager itself
  for (int tries = 0; tries < 1000 && !manager.expired(); ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(manager.expired());
}

}  // namespace
}  // namespace quorvel
