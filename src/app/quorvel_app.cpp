#include "app/quorvel_app.hpp"

#include "app/startup_commands.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstNetworkCheck = 30s;
constexpr auto kFirstPromotionCheck = 5s;

}  // namespace

QuorvelApp::QuorvelApp(std::shared_ptr<MidiBackend> midi_backend, AppEnvironment environment)
    : instance_id(new_uuid_v4()),
      midi_backend_(midi_backend ? std::move(midi_backend) : make_rtmidi_backend()),
      clock_(environment.clock ? environment.clock : machine_clock()),
      environment_(std::move(environment)) {
  midi_manager = make_midi_manager();
  const auto now = clock_->monotonic_now();
  next_network_check = now + kFirstNetworkCheck;
  last_check_instant = now;
  last_check_wall_time = clock_->wall_now();
  next_promotion_check = now + kFirstPromotionCheck;
}

QuorvelApp::~QuorvelApp() { dispatcher_stop->store(true); }

NetworkInfo QuorvelApp::resolve_interface(std::string_view setting) const {
  return environment_.resolve_interface ? environment_.resolve_interface(setting)
                                        : NetworkInfo::resolve_interface(setting);
}

std::string QuorvelApp::execute_startup_command(std::string_view line) {
  return quorvel::execute_startup_command(monitor, line);
}

std::string QuorvelApp::get_active_filters() const { return monitor.get_active_filters(); }

SharedMidiManager QuorvelApp::make_midi_manager() const {
  return std::make_shared<SharedGuarded<MidiManager>>(midi_backend_);
}

}  // namespace quorvel
