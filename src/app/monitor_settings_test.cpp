/*
 * Tests the monitor settings and the tap that forwarding threads read them through. The tap tests
 * install a channel as the log's sender, send raw MIDI bytes through a tap and compare the lines
 * that come out. Time is a fixture member that tests advance by hand, so tempo results do not
 * depend on the machine. The last test runs several taps against changing settings to exercise the
 * locking.
 */
#include "app/monitor_settings.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "console_log/console_log.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MonitorSettings, StartsWithDiscoveryEvery3sNoFiltersAndTheMonitorOff) {
  const MonitorSettings settings;
  EXPECT_EQ(settings.discovery_interval.load(), 3U);
  EXPECT_EQ(settings.get_active_filters(), "none");
  EXPECT_FALSE(settings.monitor_enabled->load());
}

// The third case inserts "short" twice and expects it once, because the names live in a set.
TEST(MonitorSettings, ActiveFiltersAreSortedAndJoined) {
  struct Case {
    std::vector<std::string_view> inserted;
    std::string_view shown;
  } cases[] = {
      {{"sysex", "pc"}, "pc, sysex"},
      {{"pc", "sysex"}, "pc, sysex"},
      {{"sysex", "short", "realtime", "pc", "short"}, "pc, realtime, short, sysex"},
      {{"realtime"}, "realtime"},
      {{}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    MonitorSettings settings;
    for (const auto name : c.inserted) {
      settings.active_filters->insert(name);
    }
    EXPECT_EQ(settings.get_active_filters(), c.shown);
  }
}

// A forwarding thread's view of the monitor, with the console log captured.
class MonitorTapTest : public testing::Test {
 protected:
  // Each fixture object installs a new channel, so a test does not read lines left over by an
  // earlier one.
  static LogReceiver CaptureLog() {
    auto channel = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    set_log_tx(std::move(channel.sender));
    return std::move(channel.receiver);
  }

  // Drains what is queued without blocking. A second call therefore returns only lines logged
  // since the first.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    while (auto message = log_.try_recv()) {
      lines.push_back(std::move(message->text));
    }
    return lines;
  }

  // Time advances even when the tap hides the pulse, which is how a filtered clock leaves a double
  // gap behind.
  void Pulse(const MonitorTap& tap, std::chrono::nanoseconds gap) {
    now_ += gap;
    tap.show("out", "clock_port", Bytes{0xF8}, &tracker_);
  }

  MonitorSettings settings_;
  LogReceiver log_ = CaptureLog();
  midi_format::ClockBpmTracker::Clock::time_point now_{};
  // The tracker reads now_ through this lambda, so now_ is declared first and is initialised
  // before the tracker exists.
  midi_format::ClockBpmTracker tracker_{[this] { return now_; }};
};

TEST_F(MonitorTapTest, ShowsNothingUntilTheMonitorIsOnAndSeesLaterChanges) {
  const MonitorTap tap(settings_);  // taken before the monitor is switched on
  tap.show("in", "p", Bytes{0x90, 0x3C, 0x64}, nullptr);
  EXPECT_TRUE(Lines().empty());

  settings_.monitor_enabled->store(true);
  tap.show("in", "p", Bytes{0x90, 0x3C, 0x64}, nullptr);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("note_on ch.1 note.60 vel.100")) << lines[0];
}

TEST_F(MonitorTapTest, FiltersHideTheirClassOnly) {
  settings_.monitor_enabled->store(true);
  settings_.active_filters->insert("pc");
  settings_.active_filters->insert("sysex");
  const MonitorTap tap(settings_);
  // 0xC3, 0xF2 and 0xF6 fall under the two filtered classes, which leaves three lines. The empty
  // message checks that a tap copes with no bytes at all.
  for (const Bytes& message : {Bytes{0xC3, 0x01}, Bytes{0xF2, 0, 0}, Bytes{0xF6}, Bytes{0x90, 1, 2},
                               Bytes{}, Bytes{0xFE}}) {
    tap.show("out", "p", message, nullptr);
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].ends_with("note_on ch.1 note.1 vel.2"));
  EXPECT_TRUE(lines[1].ends_with("unknown 00"));
  EXPECT_TRUE(lines[2].ends_with("active_sensing"));
}

TEST_F(MonitorTapTest, ClockShowsItsTempoAndAFilteredClockSkipsTheTracker) {
  settings_.monitor_enabled->store(true);
  const MonitorTap tap(settings_);
  constexpr std::chrono::nanoseconds k120Bpm{20'833'000};
  // The first pulse only sets a reference, so six pulses give five intervals.
  for (int pulse = 0; pulse < 6; ++pulse) {
    Pulse(tap, k120Bpm);
  }
  settings_.active_filters->insert("realtime");
  Pulse(tap, k120Bpm);
  EXPECT_EQ(tracker_.interval_count(), 5U) << "a hidden clock is not counted";
  settings_.active_filters->clear();
  // Five more pulses bring the intervals to ten and the visible lines to 6 + 5 = 11. The tempo
  // first appears with the tenth interval, on lines[10].
  for (int pulse = 0; pulse < 5; ++pulse) {
    Pulse(tap, k120Bpm);
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_TRUE(lines[9].ends_with("clock")) << "nine intervals known: " << lines[9];
  // The hidden pulse was no reference either: one interval spans two periods, and the
  // tempo is 60 / (mean of 9 × 20.833 ms and 41.666 ms × 24), not 120.
  EXPECT_TRUE(lines[10].ends_with("clock  \x1b[96m→ 109.1 bpm\x1b[0m")) << lines[10];
}

// Forwarding threads read the shared settings while the main thread changes them.
TEST_F(MonitorTapTest, ThreadsReadWhileTheMainThreadChangesTheSettings) {
  settings_.monitor_enabled->store(true);
  std::vector<std::thread> threads;
  threads.reserve(3);
  for (int t = 0; t < 3; ++t) {
    // Each thread owns its tap and its tracker, so the flag and the filter set behind the tap are
    // the settings the threads share with the main thread.
    threads.emplace_back([tap = MonitorTap(settings_)] {
      midi_format::ClockBpmTracker tracker;
      for (int i = 0; i < 500; ++i) {
        tap.show("in", "p", Bytes{0xF8}, &tracker);
        tap.show("out", "p", Bytes{0xC0, 1}, &tracker);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    settings_.active_filters->insert(i % 2 == 0 ? "realtime" : "pc");
    (void)settings_.get_active_filters();
    settings_.monitor_enabled->store(i % 3 != 0);
    if (i % 5 == 0) {
      settings_.active_filters->clear();
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Three threads send 500 × 2 messages each, so 3000 is the ceiling. The exact number depends on
  // how the threads interleave with the changes.
  EXPECT_LE(Lines().size(), 3000U);
}

}  // namespace
}  // namespace quorvel
