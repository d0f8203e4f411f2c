/*
 * Checks the startup command interpreter by its exact messages and by the settings it leaves
 * behind. One test runs a table of single lines, each on new settings, so no row depends on
 * another. The other runs a list of lines on one settings object, where each step builds on those
 * before it, and then reads the result through handles taken at the start.
 */
#include "app/startup_commands.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each line run on fresh settings: the message, and the state it leaves behind.
TEST(StartupCommands, EachLineOnFreshSettings) {
  // The defaults are the state of untouched settings, so a row that gives only a line and a
  // message also asserts that nothing changed. Fields are filled by position: "discovery 5" has to
  // spell out false and "none" to reach its interval of 5, while the rejected 4294967296 row still
  // expects 3.
  struct Case {
    std::string_view line;
    std::string_view message;
    bool monitor = false;
    std::string_view filters = "none";
    std::uint32_t interval = 3;
  } cases[] = {
      // Empty lines.
      {"", "Empty command"},
      {"   \t ", "Empty command"},
      {"\u00A0\u3000", "Empty command"},
      // Discovery.
      {"discovery", "Usage: discovery <on|off|seconds>"},
      {"discovery on", "Peer discovery enabled (every 3s)"},
      {"DISCOVERY On extra", "Peer discovery enabled (every 3s)"},
      {"discovery off", "Peer discovery disabled"},
      {"discovery 5", "Discovery interval set to 5s and enabled", false, "none", 5},
      {"  discovery   +10  now ", "Discovery interval set to 10s and enabled", false, "none", 10},
      {"discovery 0", "Discovery interval set to 0s and enabled", false, "none", 0},
      {"discovery 4294967295", "Discovery interval set to 4294967295s and enabled", false, "none",
       4294967295U},
      {"discovery 4294967296", "Usage: discovery <on|off|seconds>"},
      {"discovery -1", "Usage: discovery <on|off|seconds>"},
      {"discovery +", "Usage: discovery <on|off|seconds>"},
      {"discovery 5s", "Usage: discovery <on|off|seconds>"},
      {"discovery ++5", "Usage: discovery <on|off|seconds>"},
      {"discovery onn", "Usage: discovery <on|off|seconds>"},
      // Filters.
      {"filter", "Usage: filter <pc|realtime|short|sysex|off>"},
      {"filter notes", "Usage: filter <pc|realtime|short|sysex|off>"},
      {"filter pc", "Filter 'pc' enabled. Active filters: pc", false, "pc"},
      {"Filter SysEx please", "Filter 'sysex' enabled. Active filters: sysex", false, "sysex"},
      {"filter REALTIME", "Filter 'realtime' enabled. Active filters: realtime", false, "realtime"},
      {"filter short", "Filter 'short' enabled. Active filters: short", false, "short"},
      {"filter off", "All MIDI filters disabled"},
      // The monitor.
      {"midi monitor on", "Monitoring enabled - Filters: none", true},
      {"midi monitor on now", "Monitoring enabled - Filters: none", true},
      {"MIDI Monitor ON", "Monitoring enabled - Filters: none", true},
      {"midi monitor off", "Monitoring disabled"},
      {"midi", "Usage: midi monitor <on|off>"},
      {"midi monitor", "Usage: midi monitor <on|off>"},
      {"midi monitors on", "Usage: midi monitor <on|off>"},
      {"midi monitor maybe", "Usage: midi monitor <on|off>"},
      {"midi on", "Usage: midi monitor <on|off>"},
      // Anything else, first word as written.
      {"help", "Unknown startup command: help"},
      {"HELP me", "Unknown startup command: HELP"},
      {"midimonitor on", "Unknown startup command: midimonitor"},
      {"Bühne an", "Unknown startup command: Bühne"},
  };
  for (const auto& c : cases) {
    // The checks below are the same source lines for every row, so the trace is what tells which
    // command failed.
    SCOPED_TRACE(c.line);
    MonitorSettings settings;
    EXPECT_EQ(execute_startup_command(settings, c.line), c.message);
    EXPECT_EQ(settings.monitor_enabled->load(), c.monitor);
    EXPECT_EQ(settings.get_active_filters(), c.filters);
    EXPECT_EQ(settings.discovery_interval.load(), c.interval);
  }
}

// Lines that build on each other, as a configuration's list of startup commands does.
TEST(StartupCommands, ASequenceChangesTheSharedSettings) {
  MonitorSettings settings;
  // Both handles are copied before any command runs. The checks at the end read through them, so
  // they fail if a command replaces the flag or the filter set in the settings instead of changing
  // the object already shared.
  const auto monitor = settings.monitor_enabled;  // what a forwarding thread holds
  const auto filters = settings.active_filters;
  // Order matters here: sysex is enabled before pc, yet the list reads "pc, sysex", and repeating
  // "filter pc" adds no second entry. "discovery on" reports 7s because the step before it stored
  // 7.
  struct Step {
    std::string_view line;
    std::string_view message;
  } steps[] = {
      {"filter sysex", "Filter 'sysex' enabled. Active filters: sysex"},
      {"filter pc", "Filter 'pc' enabled. Active filters: pc, sysex"},
      {"filter pc", "Filter 'pc' enabled. Active filters: pc, sysex"},
      {"midi monitor on", "Monitoring enabled - Filters: pc, sysex"},
      {"discovery 7", "Discovery interval set to 7s and enabled"},
      {"discovery on", "Peer discovery enabled (every 7s)"},
      {"discovery off", "Peer discovery disabled"},
      {"discovery x", "Usage: discovery <on|off|seconds>"},
      {"filter nonsense", "Usage: filter <pc|realtime|short|sysex|off>"},
      {"midi monitor on", "Monitoring enabled - Filters: pc, sysex"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(execute_startup_command(settings, step.line), step.message);
  }
  EXPECT_TRUE(monitor->load());
  EXPECT_TRUE(filters->contains("pc"));
  EXPECT_EQ(settings.discovery_interval.load(), 7U) << "on, off and a bad number keep it";

  // Turning things off is tested from a state where they are on: two filters are active and the
  // monitor is running at this point, whereas in the table above the same commands start from
  // settings that are already off.
  EXPECT_EQ(execute_startup_command(settings, "filter off"), "All MIDI filters disabled");
  EXPECT_EQ(execute_startup_command(settings, "midi monitor off"), "Monitoring disabled");
  EXPECT_FALSE(monitor->load());
  EXPECT_EQ(filters->describe(), "none");
}

}  // namespace
}  // namespace quorvel
