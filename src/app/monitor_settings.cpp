/*
 * Decides for each handled MIDI message whether a monitor line is printed. The enabled flag is
 * read first, then the locked filter set, and only a message that passes both can reach the tempo
 * tracker and the log.
 */
#include "app/monitor_settings.hpp"

#include "midi_format/message_class.hpp"

namespace quorvel {

void FilterSet::insert(std::string_view name) {
  WriterMutexLock lock(mutex_);
  // A name already in the set is left as it is, so describe() lists it once.
  names_.emplace(name);
}

void FilterSet::clear() {
  WriterMutexLock lock(mutex_);
  names_.clear();
}

bool FilterSet::contains(std::string_view name) const {
  ReaderMutexLock lock(mutex_);
  return names_.find(name) != names_.end();
}

std::string FilterSet::describe() const {
  ReaderMutexLock lock(mutex_);
  if (names_.empty()) {
    return "none";
  }
  std::string joined;
  for (const std::string& name : names_) {  // std::set keeps ascending byte order
    if (!joined.empty()) {
      joined.append(", ");
    }
    joined.append(name);
  }
  return joined;
}

void MonitorTap::show(std::string_view direction, std::string_view port_name,
                      midi_format::MidiMessageView message, midi_format::ClockBpmTracker* tracker,
                      std::optional<std::chrono::steady_clock::time_point> played_at) const {
  // Relaxed order is enough: the flag publishes no other data, and the filter set has its own
  // lock.
  if (!monitor_enabled_->load(std::memory_order_relaxed)) {
    return;
  }
  if (active_filters_->contains(midi_format::message_class(message))) {
    return;
  }
  std::optional<double> bpm;
  constexpr std::uint8_t kClock = 0xF8;
  // The emptiness test has to come before message[0].
  if (tracker != nullptr && !message.empty() && message[0] == kClock) {
    bpm = played_at ? tracker->record_pulse_at(*played_at) : tracker->record_pulse();
  }
  midi_format::print_midi_log(direction, port_name, message, bpm);
}

}  // namespace quorvel
