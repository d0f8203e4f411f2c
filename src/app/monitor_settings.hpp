#pragma once
// The MIDI monitor's settings as the engine shares them: whether the monitor is on, the
// message classes whose lines it hides, and the discovery interval shown beside them.
//
// The application object owns one MonitorSettings and changes it on the main thread.
// Forwarding threads take a MonitorTap at start: their own references to the flag and
// the filter set, through which they see every later change. The flag and the interval
// are atomics; the filter set is read- and write-locked by FilterSet itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "midi_format/midi_format.hpp"

namespace quorvel {

// The active filter classes ("pc", "realtime", "short", "sysex"). Safe from any thread.
class FilterSet {
 public:
  void insert(std::string_view name);
  void clear();
  bool contains(std::string_view name) const;
  // "none" when empty, else the names in ascending byte order joined by ", ".
  std::string describe() const;

 private:
  mutable SharedMutex mutex_;
  std::set<std::string, std::less<>> names_ GUARDED_BY(mutex_);
};

inline constexpr std::uint32_t kDefaultDiscoveryInterval = 3;

struct MonitorSettings {
  std::shared_ptr<std::atomic<bool>> monitor_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FilterSet> active_filters = std::make_shared<FilterSet>();
  std::atomic<std::uint32_t> discovery_interval{kDefaultDiscoveryInterval};  // seconds

  // The filter list as the status block and the commands show it.
  std::string get_active_filters() const { return active_filters->describe(); }
};

// What one forwarding thread holds of the settings: its own references, so the thread
// sees later changes and keeps both alive while it runs. Copyable; each copy belongs to one
// thread (show() itself is safe from any thread).
class MonitorTap {
 public:
  explicit MonitorTap(const MonitorSettings& settings)
      : monitor_enabled_(settings.monitor_enabled), active_filters_(settings.active_filters) {}

  // The monitor step for one message that has just been handled: nothing while the
  // monitor is off or the message's class is filtered; otherwise one monitor line. A
  // clock message advances `tracker` (when the stream has one) and shows its tempo, so a
  // filtered clock never reaches the tracker. `played_at`: when the message plays, for a
  // port that plays it at its own time; otherwise the tracker takes the time now.
  void show(std::string_view direction, std::string_view port_name,
            midi_format::MidiMessageView message, midi_format::ClockBpmTracker* tracker,
            std::optional<std::chrono::steady_clock::time_point> played_at = std::nullopt) const;

 private:
  std::shared_ptr<const std::atomic<bool>> monitor_enabled_;
  std::shared_ptr<const FilterSet> active_filters_;
};

}  // namespace quorvel
