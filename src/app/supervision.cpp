// Full reload and supervision: QuorvelApp::close_ports, QuorvelApp::full_reload and the
// supervision step with the promotion of loopback-only ports and the watch over the MIDI
// system.

#include "app/supervision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/quorvel_app.hpp"
#include "console_log/console_log.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstNetworkCheck = 30s;
constexpr auto kFirstPromotionCheck = 5s;
constexpr auto kPromotionPeriod = 5s;
constexpr auto kNetworkCheckPeriod = 30s;
// How often discovery's table is compared with the last one, for senders that left, when
// the system gave its doorbell no descriptor (otherwise: whenever the table changed).
constexpr auto kDepartureCheckPeriod = 500ms;
// A wall clock that ran this much further than the monotonic clock: the machine slept.
constexpr auto kWakeThreshold = 5s;
// While the MIDI system is away: one cheap question a second (a client opened and closed,
// never a server started).
constexpr auto kMidiSystemPoll = 1s;
constexpr auto kMidiInputCheckPeriod = 1s;
// A stopped dispatcher ends as soon as it has delivered the packet at hand.
constexpr std::chrono::milliseconds kDispatcherEndWait = 5s;

}  // namespace

Supervision::Supervision(const AppClock& clock)
    : next_network_check_(clock.monotonic_now() + kFirstNetworkCheck),
      last_check_instant_(clock.monotonic_now()),
      last_check_wall_time_(clock.wall_now()),
      next_promotion_check_(clock.monotonic_now() + kFirstPromotionCheck) {}

void Supervision::restart(const AppClock& clock) {
  const auto now = clock.monotonic_now();
  next_network_check_ = now + kNetworkCheckPeriod;
  port_ips_.clear();
  last_check_instant_ = now;
  last_check_wall_time_ = clock.wall_now();
}

Supervision::SteadyTime Supervision::next_due(const QuorvelApp& app) const {
  SteadyTime due = next_network_check_;
  if (!app.ports().waiting_ports().empty()) {
    due = std::min(due, next_promotion_check_);
  }
  if (app.discovery && app.discovery_news().fd() < 0) {
    due = std::min(due, next_departure_check_);
  }
  const std::shared_ptr<MidiBackend> backend = app.midi_manager()->read()->backend();
  if (midi_system_away_) {
    due = std::min(due, next_midi_system_check_);
  } else if (backend->news() == nullptr ||
             backend->input_overflows() != midi_input_overflows_told_) {
    // Without news, the system is asked once a second; lost input is told at most once
    // a second.
    due = std::min(due, next_midi_input_check_);
  }
  return due;
}

void Supervision::run(QuorvelApp& app) {
  // What the doorbells rang for is looked at now.
  if (const Doorbell* news = app.midi_manager()->read()->backend()->news()) {
    news->clear();
  }
  const bool peers_changed = app.discovery_news().take();
  watch_midi_system(app);
  watch_midi_input(app);
  promote_degraded_ports(app);
  watch_departures(app, peers_changed);
  check_network_and_wake(app);
}

void Supervision::promote_degraded_ports(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < next_promotion_check_ || app.ports().waiting_ports().empty()) {
    return;
  }
  next_promotion_check_ = now + kPromotionPeriod;
  app.ports().promote_waiting();
}

// Resolves every configured port again; true when a recorded address changed.
bool Supervision::addresses_changed(QuorvelApp& app) {
  if (!app.config) {
    return false;
  }
  bool changed = false;
  for (const auto& [name, port] : app.config->ports) {
    std::string address = app.resolve_interface(port.network).ip;
    auto recorded = port_ips_.find(name);
    if (recorded != port_ips_.end() && !recorded->second.empty() && recorded->second != address) {
      send_log(LogMessage::warning(fmt::format(
          "Network change: {} IP {} \u2192 {} \u2014 reloading", name, recorded->second, address)));
      changed = true;
    }
    port_ips_.insert_or_assign(name, std::move(address));
  }
  return changed;
}

void Supervision::check_network_and_wake(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < next_network_check_) {
    return;
  }
  next_network_check_ = now + kNetworkCheckPeriod;

  const auto wall_now = app.clock().wall_now();
  const auto monotonic_elapsed = now - last_check_instant_;
  // A wall clock set backwards tells nothing: that interval counts as no sleep.
  const auto wall_elapsed =
      wall_now < last_check_wall_time_
          ? std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic_elapsed)
          : wall_now - last_check_wall_time_;
  last_check_instant_ = now;
  last_check_wall_time_ = wall_now;
  const bool slept = wall_elapsed > monotonic_elapsed + kWakeThreshold;

  const bool changed = addresses_changed(app);
  if (slept) {
    send_log(LogMessage::warning("System wake from sleep detected \u2014 reloading."));
  }
  if (!slept && !changed) {
    return;
  }
  if (auto reloaded = app.full_reload(); !reloaded) {
    send_log(LogMessage::error("Auto-reload failed: " + reloaded.error().text));
    next_network_check_ = app.clock().monotonic_now() + kNetworkCheckPeriod;
  }
}

// Tells once that the MIDI system went away (the ports are dead; network forwarding goes
// on, and what arrives for them is dropped without a word per message), and brings
// every port back under its names through a full reload once the system answers again.
void Supervision::watch_midi_system(QuorvelApp& app) {
  const std::shared_ptr<MidiBackend> backend = app.midi_manager()->read()->backend();
  if (!backend->system_lost()) {
    return;
  }
  const std::string system(backend->api_name());
  const auto now = app.clock().monotonic_now();
  if (!midi_system_away_) {
    midi_system_away_ = true;
    next_midi_system_check_ = now + kMidiSystemPoll;
    send_log(LogMessage::warning(fmt::format(
        "{} MIDI system stopped \u2014 its ports are gone until it returns; network forwarding "
        "continues",
        system)));
    return;
  }
  if (now < next_midi_system_check_) {
    return;
  }
  next_midi_system_check_ = now + kMidiSystemPoll;
  if (!backend->system_available()) {
    return;
  }
  midi_system_away_ = false;
  send_log(LogMessage::plain(fmt::format("{} MIDI system is back \u2014 reloading", system)));
  if (auto reloaded = app.full_reload(); !reloaded) {
    send_log(LogMessage::error("Auto-reload failed: " + reloaded.error().text));
  }
}

// Warns when incoming MIDI was lost because the engine fell too far behind the MIDI
// system to take it, with how much since the last warning.
void Supervision::watch_midi_input(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < next_midi_input_check_) {
    return;
  }
  next_midi_input_check_ = now + kMidiInputCheckPeriod;
  const std::shared_ptr<MidiBackend> backend = app.midi_manager()->read()->backend();
  const std::uint64_t overflows = backend->input_overflows();
  if (overflows < midi_input_overflows_told_) {
    midi_input_overflows_told_ = overflows;  // another backend, counting afresh
  }
  if (overflows == midi_input_overflows_told_) {
    return;
  }
  send_log(LogMessage::warning(
      fmt::format("{} incoming MIDI messages lost \u2014 the engine fell behind the {} MIDI system",
                  overflows - midi_input_overflows_told_, backend->api_name())));
  midi_input_overflows_told_ = overflows;
}

// Tells the dispatcher which senders discovery no longer sees, so that their notes are
// let go.
void Supervision::watch_departures(QuorvelApp& app, bool peers_changed) {
  if (!app.discovery) {
    return;
  }
  if (app.discovery_news().fd() >= 0) {
    if (!peers_changed) {
      return;
    }
  } else {
    const auto now = app.clock().monotonic_now();
    if (now < next_departure_check_) {
      return;
    }
    next_departure_check_ = now + kDepartureCheckPeriod;
  }
  app.peer_departures->post(departure_watch_.update(app.discovery->get_peers()));
}

void QuorvelApp::close_ports() {
  if (discovery) {
    for (const OpenSession& session : ports_.sessions()) {
      discovery->withdraw_session(session.port_name);
    }
  }
  // Stop the dispatcher first: it holds the manager through its receive records, and
  // ends the sessions (each participant is told) as it goes.
  dispatcher_stop->request();
  if (std::exchange(dispatcher_started_, false) &&
      !dispatcher_stop->wait_ended(kDispatcherEndWait)) {
    // Still running on a machine that is very slow: its loss table stays its own, and
    // the next dispatcher counts in a new one.
    receive_losses = std::make_shared<ReceiveLosses>();
  }
  dispatcher_stop = std::make_shared<StopSignal>();
  // The next dispatcher follows new senders, and the next discovery a new table.
  peer_departures = std::make_shared<PeerDepartures>();
  supervision_.forget_departures();
  ports_.close();
}

Result<std::string> QuorvelApp::full_reload() {
  // Waits for any thread that is delivering through the current devices.
  (void)midi_manager()->write();
  monitor.monitor_enabled->store(false);
  monitor.active_filters->clear();
  monitor.discovery_interval.store(kDefaultDiscoveryInterval);
  config.reset();
  test_loop_stop->store(true);
  pong_sender->lock()->reset();
  // Withdrawn before the new configuration announces the same names again.
  discovery.reset();
  close_ports();
  supervision_.restart(*clock_);

  std::string report = "\U0001f504 FULL RELOAD - Shutting down Quorvel...\n";
  // A file deleted while the engine runs is reported: ending the process here would
  // leave the console's terminal raw and skip the shutdown.
  auto loaded = load_config(std::string(kConfigFileName), MissingConfig::kReport);
  if (!loaded) {
    return loaded.error();
  }
  return report + *loaded;
}

void run_background_tasks(QuorvelApp& app) { app.supervision().run(app); }

}  // namespace quorvel
