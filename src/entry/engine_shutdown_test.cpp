// The application's shutdown: its MIDI-path threads let go before the shutdown returns.

#include "entry/engine_shutdown.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/receive_dispatcher.hpp"
#include "commands/latency_test.hpp"
#include "harness/console_capture.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;

class EngineShutdownTest : public testing::Test {
 protected:
  // A dispatcher as the start-up starts one: its port holds the manager of the moment.
  void StartDispatcher(std::shared_ptr<StopSignal> stop) {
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
  auto own_stop = std::make_shared<StopSignal>();
  StartDispatcher(own_stop);
  const std::weak_ptr<SharedGuarded<MidiManager>> manager = app_->midi_manager();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shut_down_application(app_, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(manager.expired()) << "the loop still runs with its manager";
  own_stop->request();  // the failed wait has moved on: watch the manager itself
  for (int tries = 0; tries < 1000 && !manager.expired(); ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(manager.expired());
}

// Quitting while "test loop" waits for its pongs: the loop ends with the shutdown, not
// at the end of its window.
TEST_F(EngineShutdownTest, ARunningTestLoopEndsWithTheShutdown) {
  app_->test_loop_running->store(true);
  ASSERT_TRUE(start_latency_loop({.targets = {},
                                  .pong_sender = app_->pong_sender,
                                  .stop = app_->test_loop_stop,
                                  .running = app_->test_loop_running,
                                  .instance_id = app_->instance_id,
                                  .clock = {.window = std::chrono::hours(1)}}));
  // In its window once its pong slot is filled.
  const auto waited = std::chrono::steady_clock::now();
  while (!app_->pong_sender->lock()->has_value() &&
         std::chrono::steady_clock::now() - waited < 10s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(shut_down_application(app_, 10s)) << "the loop sat out its window";
}

}  // namespace
}  // namespace quorvel
