// Full reload and supervision: QuorvelApp::close_ports, QuorvelApp::full_reload and
// run_background_tasks with the promotion of loopback-only ports and the watch over the
// MIDI system.

#include "app/supervision.hpp"

#include <fmt/format.h>

#include <thread>

#include "app/quorvel_app.hpp"
#include "console_log/console_log.hpp"
#include "network/port_status.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPromotionPeriod = 5s;
constexpr auto kNetworkCheckPeriod = 30s;
// How often discovery's table is compared with the last one, for senders that left.
constexpr auto kDepartureCheckPeriod = 500ms;
// A wall clock that ran this much further than the monotonic clock: the machine slept.
constexpr auto kWakeThreshold = 5s;
// The old dispatcher notices its stop flag within one receive time-out (50 ms); this only
// bounds the wait on a machine that is very slow.
constexpr auto kReleaseWait = 5s;
constexpr auto kReleasePoll = 2ms;
// While the MIDI system is away: one cheap question a second (a client opened and closed,
// never a server started).
constexpr auto kMidiSystemPoll = 1s;
constexpr auto kMidiInputCheckPeriod = 1s;

// Waits until `done()` or the deadline, on real time: the threads waited for run on it.
template <typename Done>
void wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kReleasePoll);
  }
}

// Brings one loopback-only port onto the network; false keeps it waiting.
bool promote(QuorvelApp& app, DegradedPort& port) {
  const NetworkInfo resolved = app.resolve_interface(port.network);
  if (get_port_status_for_promotion(resolved) != kPortStatusOk) {
    return false;
  }
  const std::string& address = resolved.ip;
  if (app.recv_socket) {
    if (app.joined_multicast_ips.insert(address).second) {
      if (Status joined = TransportManager::join_recv_multicast(app.recv_socket, address);
          !joined) {
        send_log(LogMessage::error(fmt::format("Promotion multicast join failed for {}: {}",
                                               port.name, joined.error().text)));
      }
    }
  } else {
    auto socket = TransportManager::create_recv_socket(address);
    if (!socket) {
      send_log(LogMessage::error(
          fmt::format("Promotion recv socket failed for {}: {}", port.name, socket.error().text)));
      return false;
    }
    app.recv_socket = std::move(*socket);
    app.joined_multicast_ips.insert(address);
  }
  auto transport = TransportManager::create(address, app.recv_socket);
  if (!transport) {
    send_log(LogMessage::error(
        fmt::format("Promotion transport failed for {}: {}", port.name, transport.error().text)));
    return false;
  }
  // From the next message on, the port's running thread sends through it.
  *port.transport->lock() = *transport;
  app.transports.insert_or_assign(port.name, *transport);
  app.ignore_own_packets();
  send_log(LogMessage::plain(
      fmt::format("  {} \u26a1\u2192\u2705 promoted to network ({})", port.name, address)));
  return true;
}

void promote_degraded_ports(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < app.next_promotion_check || app.degraded_ports.empty()) {
    return;
  }
  app.next_promotion_check = now + kPromotionPeriod;
  std::vector<DegradedPort> waiting;
  for (DegradedPort& port : std::exchange(app.degraded_ports, {})) {
    if (*port.transport->lock()) {
      continue;  // already on the network
    }
    if (!promote(app, port)) {
      waiting.push_back(std::move(port));
    }
  }
  app.degraded_ports = std::move(waiting);
}

// Resolves every configured port again; true when a recorded address changed.
bool addresses_changed(QuorvelApp& app) {
  if (!app.config) {
    return false;
  }
  bool changed = false;
  for (const auto& [name, port] : app.config->ports) {
    std::string address = app.resolve_interface(port.network).ip;
    auto recorded = app.port_ips.find(name);
    if (recorded != app.port_ips.end() && !recorded->second.empty() &&
        recorded->second != address) {
      send_log(LogMessage::warning(fmt::format(
          "Network change: {} IP {} \u2192 {} \u2014 reloading", name, recorded->second, address)));
      changed = true;
    }
    app.port_ips.insert_or_assign(name, std::move(address));
  }
  return changed;
}

void check_network_and_wake(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < app.next_network_check) {
    return;
  }
  app.next_network_check = now + kNetworkCheckPeriod;

  const auto wall_now = app.clock().wall_now();
  const auto monotonic_elapsed = now - app.last_check_instant;
  // A wall clock set backwards tells nothing: that interval counts as no sleep.
  const auto wall_elapsed =
      wall_now < app.last_check_wall_time
          ? std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic_elapsed)
          : wall_now - app.last_check_wall_time;
  app.last_check_instant = now;
  app.last_check_wall_time = wall_now;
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
    app.next_network_check = app.clock().monotonic_now() + kNetworkCheckPeriod;
  }
}

// Tells once that the MIDI system went away (the ports are dead; network forwarding goes
// on, and what arrives for them is dropped without a word per message), and brings
// every port back under its names through a full reload once the system answers again.
void watch_midi_system(QuorvelApp& app) {
  const std::shared_ptr<MidiBackend> backend = app.midi_manager->read()->backend();
  if (!backend->system_lost()) {
    return;
  }
  const std::string system(backend->api_name());
  const auto now = app.clock().monotonic_now();
  if (!app.midi_system_away) {
    app.midi_system_away = true;
    app.next_midi_system_check = now + kMidiSystemPoll;
    send_log(LogMessage::warning(fmt::format(
        "{} MIDI system stopped \u2014 its ports are gone until it returns; network forwarding "
        "continues",
        system)));
    return;
  }
  if (now < app.next_midi_system_check) {
    return;
  }
  app.next_midi_system_check = now + kMidiSystemPoll;
  if (!backend->system_available()) {
    return;
  }
  app.midi_system_away = false;
  send_log(LogMessage::plain(fmt::format("{} MIDI system is back \u2014 reloading", system)));
  if (auto reloaded = app.full_reload(); !reloaded) {
    send_log(LogMessage::error("Auto-reload failed: " + reloaded.error().text));
  }
}

// Warns when incoming MIDI was lost because the engine fell too far behind the MIDI
// system to take it, with how much since the last warning.
void watch_midi_input(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < app.next_midi_input_check) {
    return;
  }
  app.next_midi_input_check = now + kMidiInputCheckPeriod;
  const std::shared_ptr<MidiBackend> backend = app.midi_manager->read()->backend();
  const std::uint64_t overflows = backend->input_overflows();
  if (overflows < app.midi_input_overflows_told) {
    app.midi_input_overflows_told = overflows;  // another backend, counting afresh
  }
  if (overflows == app.midi_input_overflows_told) {
    return;
  }
  send_log(LogMessage::warning(
      fmt::format("{} incoming MIDI messages lost \u2014 the engine fell behind the {} MIDI system",
                  overflows - app.midi_input_overflows_told, backend->api_name())));
  app.midi_input_overflows_told = overflows;
}

// Tells the dispatcher which senders discovery no longer sees, so that their notes are
// let go.
void watch_departures(QuorvelApp& app) {
  const auto now = app.clock().monotonic_now();
  if (now < app.next_departure_check || !app.discovery) {
    return;
  }
  app.next_departure_check = now + kDepartureCheckPeriod;
  app.peer_departures->post(app.departure_watch.update(app.discovery->get_peers()));
}

}  // namespace

void QuorvelApp::close_ports() {
  // Stop the dispatcher first: it holds the manager through its receive records.
  dispatcher_stop->store(true);
  dispatcher_stop = std::make_shared<std::atomic<bool>>(false);
  // The next dispatcher follows new senders, and the next discovery a new table.
  peer_departures = std::make_shared<PeerDepartures>();
  departure_watch.forget();
  transports.clear();
  degraded_ports.clear();
  recv_socket.reset();
  joined_multicast_ips.clear();
  hears_own_packets = false;
  transmitting_names.clear();
  receiving_names.clear();
  ignored_senders.clear();

  SharedMidiManager old_manager = std::exchange(midi_manager, make_midi_manager());
  const std::weak_ptr<SharedGuarded<MidiManager>> old_devices = old_manager;
  // Dropped here once the dispatcher has let go, so the devices are disposed before the
  // next configuration creates ports of the same names. The echo threads only observe
  // the manager; its disposal closes their channels and ends every thread of the port.
  wait_until([&] { return old_manager.use_count() == 1; });
  old_manager.reset();
  wait_until([&] { return old_devices.expired(); });
}

Result<std::string> QuorvelApp::full_reload() {
  // Waits for any thread that is delivering through the current devices.
  (void)midi_manager->write();
  monitor.monitor_enabled->store(false);
  monitor.active_filters->clear();
  monitor.discovery_interval.store(kDefaultDiscoveryInterval);
  config.reset();
  test_loop_stop->store(true);
  pong_sender->lock()->reset();
  // Withdrawn before the new configuration announces the same names again.
  discovery.reset();
  close_ports();
  const auto now = clock_->monotonic_now();
  next_network_check = now + kNetworkCheckPeriod;
  port_ips.clear();
  last_check_instant = now;
  last_check_wall_time = clock_->wall_now();

  std::string report = "\U0001f504 FULL RELOAD - Shutting down Quorvel...\n";
  // A file deleted while the engine runs is reported: ending the process here would
  // leave the console's terminal raw and skip the shutdown.
  auto loaded = load_config(std::string(kConfigFileName), MissingConfig::kReport);
  if (!loaded) {
    return loaded.error();
  }
  return report + *loaded;
}

void run_background_tasks(QuorvelApp& app) {
  watch_midi_system(app);
  watch_midi_input(app);
  promote_degraded_ports(app);
  watch_departures(app);
  check_network_and_wake(app);
}

}  // namespace quorvel
