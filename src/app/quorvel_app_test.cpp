/*
 * Exercises the application object on in-memory MIDI backends: its state right after construction,
 * the startup commands' effect on shared settings, and the closing of ports while another thread
 * still holds the manager. No test here loads a configuration file.
 */
#include "app/quorvel_app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(QuorvelApp, StartsEmptyWithItsDeadlinesAhead) {
  // Two clock readings bracket the constructor, so deadlines can be checked without knowing the
  // exact instant: built between 10.0 s and 10.2 s, the promotion check must fall between 15.0 s
  // and 15.2 s.
  const auto before = std::chrono::steady_clock::now();
  QuorvelApp app(std::make_shared<MemoryBackend>());
  const auto after = std::chrono::steady_clock::now();

  EXPECT_FALSE(app.config);
  EXPECT_FALSE(app.monitor.monitor_enabled->load());
  EXPECT_EQ(app.get_active_filters(), "none");
  EXPECT_EQ(app.monitor.discovery_interval.load(), 3U);
  EXPECT_FALSE(app.discovery);
  EXPECT_TRUE(app.midi_manager()->read()->device_names().empty());
  EXPECT_TRUE(app.transports().empty());
  EXPECT_EQ(app.ports().receive_socket().socket(), nullptr);
  EXPECT_TRUE(app.ports().receive_socket().joined_addresses().empty());
  EXPECT_FALSE(app.pong_sender->lock()->has_value());
  EXPECT_FALSE(app.test_loop_stop->load());
  EXPECT_FALSE(app.test_loop_running->load());
  EXPECT_FALSE(app.dispatcher_stop->requested());
  const Supervision& supervision = app.supervision();
  EXPECT_TRUE(supervision.port_addresses().empty());
  EXPECT_TRUE(app.ports().waiting_ports().empty());
  EXPECT_GE(supervision.next_promotion_check(), before + 5s);
  EXPECT_LE(supervision.next_promotion_check(), after + 5s);
  EXPECT_GE(supervision.next_network_check(), before + 30s);
  EXPECT_LE(supervision.next_network_check(), after + 30s);
  EXPECT_GE(supervision.last_check_instant(), before);
  EXPECT_LE(supervision.last_check_instant(), after);
}

TEST(QuorvelApp, EachApplicationHasItsOwnInstanceId) {
  QuorvelApp first(std::make_shared<MemoryBackend>());
  QuorvelApp second(std::make_shared<MemoryBackend>());
  EXPECT_NE(first.instance_id, second.instance_id);
}

TEST(QuorvelApp, StartupCommandsChangeWhatThreadsSee) {
  QuorvelApp app(std::make_shared<MemoryBackend>());
  // A copy of the shared pointer, taken before the commands run. It sees the change only if they
  // store into the existing flag instead of replacing it.
  const SharedFlag seen_by_a_thread = app.monitor.monitor_enabled;
  EXPECT_EQ(app.execute_startup_command("filter sysex"),
            "Filter 'sysex' enabled. Active filters: sysex");
  // Upper case is accepted, and the list is sorted rather than kept in order of entry: sysex came
  // first, yet pc leads.
  EXPECT_EQ(app.execute_startup_command("filter PC"),
            "Filter 'pc' enabled. Active filters: pc, sysex");
  EXPECT_EQ(app.execute_startup_command("MIDI Monitor ON"),
            "Monitoring enabled - Filters: pc, sysex");
  EXPECT_TRUE(seen_by_a_thread->load());
  EXPECT_EQ(app.get_active_filters(), "pc, sysex");
}

TEST(QuorvelApp, ClosingThePortsWaitsUntilThoseHoldingTheManagerLetGo) {
  auto backend = std::make_shared<MemoryBackend>();
  QuorvelApp app(backend);
  SharedMidiManager held_by_a_thread = app.midi_manager();
  // A weak reference observes the old manager's lifetime without prolonging it.
  const std::weak_ptr<SharedGuarded<MidiManager>> old_manager = held_by_a_thread;
  ASSERT_TRUE(app.midi_manager()->write()->create_virtual_device("keys", DeviceMode::RX, false));
  bool delivered_meanwhile = false;
  // The reference is moved into the thread, leaving none behind in this scope that would keep the
  // manager alive after the holder resets its own.
  std::thread holder([&, held = std::move(held_by_a_thread)]() mutable {
    std::this_thread::sleep_for(100ms);
    // The send can succeed only while "keys" still exists in the old manager, 100 ms after the
    // thread started.
    delivered_meanwhile =
        held->read()->send_to_rx_device("keys", std::vector<std::uint8_t>{0xF8}).has_value();
    held.reset();
  });
  app.close_ports();
  // Joining orders the holder's write to the plain bool before the read below.
  holder.join();
  EXPECT_TRUE(delivered_meanwhile);
  EXPECT_TRUE(old_manager.expired());
  // Asks the application again, since close_ports() has put a new manager in place of the one that
  // had "keys".
  EXPECT_TRUE(app.midi_manager()->read()->device_names().empty());
}

}  // namespace
}  // namespace quorvel
