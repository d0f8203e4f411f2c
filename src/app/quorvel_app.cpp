/*
 * Assembles the engine object from its MIDI backend and environment, whose replacements take
 * precedence over the machine's own clock and interface lookup.
 */
#include "app/quorvel_app.hpp"

#include "app/startup_commands.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {

// Members initialise in declaration order: clock_ reads environment.clock before the move empties
// it, and ports_ follows environment_, which its callback reaches through `this`.
QuorvelApp::QuorvelApp(std::shared_ptr<MidiBackend> midi_backend, AppEnvironment environment)
    : instance_id(new_uuid_v4()),
      midi_backend_(midi_backend ? std::move(midi_backend) : make_rtmidi_backend()),
      clock_(environment.clock ? environment.clock : machine_clock()),
      environment_(std::move(environment)),
      ports_(
          midi_backend_, [this](std::string_view setting) { return resolve_interface(setting); },
          MonitorTap(monitor)),
      supervision_(*clock_) {}

QuorvelApp::~QuorvelApp() { dispatcher_stop->request(); }

std::vector<int> QuorvelApp::news_fds() const {
  std::vector<int> descriptors;
  // A missing bell or a negative descriptor is left out, so callers get zero to two entries and
  // cannot tell them apart by position.
  for (const Doorbell* news : {midi_backend_->news(), discovery_news_.get()}) {
    if (news != nullptr && news->fd() >= 0) {
      descriptors.push_back(news->fd());
    }
  }
  return descriptors;
}

NetworkInfo QuorvelApp::resolve_interface(std::string_view setting) const {
  return environment_.resolve_interface ? environment_.resolve_interface(setting)
                                        : NetworkInfo::resolve_interface(setting);
}

std::string QuorvelApp::execute_startup_command(std::string_view line) {
  return quorvel::execute_startup_command(monitor, line);
}

std::string QuorvelApp::get_active_filters() const { return monitor.get_active_filters(); }

}  // namespace quorvel
