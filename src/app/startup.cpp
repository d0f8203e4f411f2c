// The start-up sequence: QuorvelApp::load_config and the opening of one port.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/forwarding_threads.hpp"
#include "app/quorvel_app.hpp"
#include "app/receive_dispatcher.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/status_reports.hpp"
#include "config/sample_config.hpp"
#include "console_log/console_log.hpp"
#include "network/port_status.hpp"
#include "transport/multicast_sockets.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Lets the discovery browse thread hear the peers before the port table is printed.
constexpr auto kSettlePause = 800ms;

// Startup commands run only with mDNS; without it they are left out, but not in silence.
constexpr std::string_view kStartupCommandsSkipped =
    "Startup commands skipped: they run only when mDNS is available.";

void log_plain(std::string text) { send_log(LogMessage::plain(std::move(text))); }

// "  {name} ({mode}) {icon} {text}"; only the icon and the text are coloured.
void log_port_line(std::string_view name, std::string_view mode, std::string_view icon,
                   std::string_view text, Style colour) {
  log_plain(fmt::format("  {} ({}) {} {}", name, mode, styled(icon, colour), styled(text, colour)));
}

void log_local_port_line(std::string_view name, std::string_view icon, std::string_view text,
                         Style colour) {
  log_port_line(name, "local", icon, text, colour);
}

std::string_view skipped_reason(std::string_view status) {
  return status == kPortStatusMissing ? "missing network" : "network error";
}

// The engine's own file is missing: write the sample and end the process, as a first run
// expects. Returns only when the sample cannot be written, with that error.
Error write_sample_and_exit(const std::string& path) {
  std::fputs("quorvel.ini not found. Creating sample configuration...\n", stderr);
  std::fflush(stderr);
  if (Status written = write_sample_config(path); !written) {
    return written.error();
  }
  std::fputs("Sample quorvel.ini created. Please edit it and restart.\n", stderr);
  std::fflush(stderr);
  // Nothing of the engine runs yet: no thread of its own, no console to restore.
  std::exit(0);  // NOLINT(concurrency-mt-unsafe)
}

void log_status_block(const QuorvelApp& app) {
  log_plain(styled("quorvel.ini loaded successfully", kGreen));
  log_plain("");
  log_plain(styled("System Status:", kCyan));
  log_plain(fmt::format("Monitoring: {}", app.monitor.monitor_enabled->load()
                                              ? styled("ON", kGreen)
                                              : styled("OFF", kRed)));
  log_plain(fmt::format("Active Filters: {}", styled(app.get_active_filters(), kYellow)));
  log_plain(fmt::format("Peer Discovery: {} ({}s)",
                        app.discovery ? styled("ENABLED", kGreen) : styled("DISABLED", kRed),
                        app.monitor.discovery_interval.load()));
  log_plain("");
}

}  // namespace

Result<std::string> QuorvelApp::load_config(const std::string& path, MissingConfig missing) {
  ConfigLoadResult loaded = Config::load_from_file(path);
  if (!loaded) {
    if (loaded.error().file_missing && path == kConfigFileName &&
        missing == MissingConfig::kWriteSampleAndExit) {
      return write_sample_and_exit(path);
    }
    return Error{loaded.error().text};
  }
  if (const std::vector<std::string> problems = loaded->validate(); !problems.empty()) {
    std::string report = "\n";
    for (const std::string& problem : problems) {
      report += styled("Config error: " + problem, kRed) + "\n";
    }
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    return Error{"Fix quorvel.ini and restart."};
  }

  log_plain("Opening MIDI devices...");
  DispatcherSetup dispatcher;
  for (const auto& [name, port] : loaded->ports) {
    if (Status opened = open_port(name, port, dispatcher); !opened) {
      return opened.error();
    }
  }
  config = std::move(*loaded);
  if (Status started = start_dispatcher(std::move(dispatcher)); !started) {
    return started.error();
  }

  start_discovery();
  if (discovery && !config->startup_commands.empty()) {
    log_plain("");
    log_plain("Executing startup commands...");
    for (const std::string& command : config->startup_commands) {
      log_plain(fmt::format("  > {}: {}", command, execute_startup_command(command)));
    }
  } else if (!config->startup_commands.empty()) {
    log_plain(styled(kStartupCommandsSkipped, kYellow));
  }

  clock_->sleep_for(kSettlePause);
  log_status_block(*this);
  show_quorvel_ports(*this);
  return std::string();
}

void QuorvelApp::start_discovery() {
  auto created =
      environment_.create_discovery ? environment_.create_discovery() : DiscoveryManager::create();
  if (!created) {
    log_plain(styled("mDNS not available: " + created.error().text, kYellow));
    discovery.reset();
    return;
  }
  if (Status browsing = created->start_browsing(); !browsing) {
    log_plain(styled("Failed to start browsing: " + browsing.error().text, kYellow));
  }
  // Every network port that is meant to carry MIDI is announced, even one that is skipped
  // or waits for its network: peers see what this machine is set up for.
  for (const auto& [name, port] : config->ports) {
    if (port.is_local()) {
      continue;
    }
    auto mode = DeviceMode::from_str(port.mode);
    if (!mode || *mode == DeviceMode::OFF) {
      continue;
    }
    const NetworkInfo resolved = resolve_interface(port.network);
    (void)created->register_device(name, port.mode, resolved.ip, kMulticastPort);
  }
  discovery = std::move(*created);
}

Status QuorvelApp::open_port(const std::string& name, const MidiPortConfig& port,
                             DispatcherSetup& dispatcher) {
  if (port.is_local()) {
    return open_local_port(name);
  }
  const bool loopback = to_upper(port.loopback) == "ON";
  const NetworkInfo resolved = resolve_interface(port.network);
  const std::string_view status = get_port_status(port, resolved);
  auto mode = DeviceMode::from_str(port.mode);
  if (!mode) {
    log_port_line(name, port.mode, "\u274c", "invalid mode: " + mode.error().text, kRed);
    return {};
  }
  if (*mode == DeviceMode::OFF) {
    log_port_line(name, port.mode, "\u23f8\ufe0f", "disabled", kYellow);
    return {};
  }
  const bool degraded = status != kPortStatusOk && loopback && *mode == DeviceMode::TX;
  if (status != kPortStatusOk && !degraded) {
    log_port_line(name, port.mode, "\u274c", fmt::format("skipped ({})", skipped_reason(status)),
                  kRed);
    midi_manager->write()->add_failed_device(name, *mode, loopback);
    return {};
  }
  note_name_on_the_wire(name, *mode, loopback);
  return degraded ? open_degraded_port(name, port)
                  : open_connected_port(name, port, *mode, loopback, resolved.ip, dispatcher);
}

void QuorvelApp::note_name_on_the_wire(const std::string& name, DeviceMode mode, bool loopback) {
  const std::uint32_t hash = TransportManager::device_hash_for(name);
  const bool transmits = mode == DeviceMode::TX || mode == DeviceMode::BIDIR;
  const bool receives = mode == DeviceMode::RX || mode == DeviceMode::BIDIR;
  // Names that differ only in case are one port on the wire, so a receiving port hears
  // another port of this engine that transmits under its name.
  hears_own_packets = hears_own_packets || (mode == DeviceMode::BIDIR && loopback) ||
                      (transmits && receiving_names.contains(hash)) ||
                      (receives && transmitting_names.contains(hash));
  if (transmits) {
    transmitting_names.insert(hash);
  }
  if (receives) {
    receiving_names.insert(hash);
  }
}

Status QuorvelApp::open_local_port(const std::string& name) {
  auto created = midi_manager->write()->create_virtual_device(name, DeviceMode::BIDIR, true);
  if (!created) {
    log_local_port_line(name, "\u274c", "local port setup failed", kRed);
    midi_manager->write()->add_failed_device(name, DeviceMode::BIDIR, true);
    return {};
  }
  log_local_port_line(name, "\U0001f50c", "local port (no network)", kCyan);
  return start_local_echo({.device_messages = std::move(*created->receiver),
                           .port_name = name,
                           .midi_manager = midi_manager,
                           .monitor = MonitorTap(monitor)});
}

Status QuorvelApp::open_degraded_port(const std::string& name, const MidiPortConfig& port) {
  auto created = midi_manager->write()->create_virtual_device(name, DeviceMode::TX, true);
  if (!created) {
    log_port_line(name, port.mode, "\u274c", "midi error: degraded mode setup failed", kRed);
    midi_manager->write()->add_failed_device(name, DeviceMode::TX, true);
    return {};
  }
  log_port_line(name, port.mode, "\u26a1", "loopback only (no network)", kYellow);
  auto loopback = make_unbounded_channel<MidiBytes>();
  DegradedPort degraded{.name = name, .network = port.network};
  if (Status started = start_loopback_echo({.loopback_messages = std::move(loopback.receiver),
                                            .port_name = name,
                                            .midi_manager = midi_manager,
                                            .monitor = MonitorTap(monitor)});
      !started) {
    return started;
  }
  if (Status started = start_degraded_forwarding({.device_messages = std::move(*created->receiver),
                                                  .loopback = std::move(loopback.sender),
                                                  .port_name = name,
                                                  .transport = degraded.transport,
                                                  .monitor = MonitorTap(monitor)});
      !started) {
    return started;
  }
  degraded_ports.push_back(std::move(degraded));
  return {};
}

Status QuorvelApp::open_connected_port(const std::string& name, const MidiPortConfig& port,
                                       DeviceMode mode, bool loopback, const std::string& address,
                                       DispatcherSetup& dispatcher) {
  auto created = midi_manager->write()->create_virtual_device(name, mode, loopback);
  if (!created) {
    log_port_line(name, port.mode, "\u274c", "midi error: " + created.error().text, kRed);
    midi_manager->write()->add_failed_device(name, mode, loopback);
    return {};
  }
  log_port_line(name, port.mode, "\u2705", "ok", kGreen);

  if (!recv_socket) {
    auto socket = TransportManager::create_recv_socket(address);
    if (!socket) {
      // The device stays, carrying nothing; the next port tries the socket again.
      send_log(LogMessage::error("Transport recv socket failed: " + socket.error().text));
      return {};
    }
    recv_socket = std::move(*socket);
    joined_multicast_ips.insert(address);
  } else if (joined_multicast_ips.insert(address).second) {
    if (Status joined = TransportManager::join_recv_multicast(recv_socket, address); !joined) {
      send_log(LogMessage::error(
          fmt::format("Multicast join failed for {}: {}", name, joined.error().text)));
    }
  }

  auto transport = TransportManager::create(address, recv_socket);
  if (!transport) {
    log_plain(styled("  Transport failed: " + transport.error().text, kRed));
    return {};
  }
  transports.insert_or_assign(name, *transport);

  if (created->receiver) {  // TX and BIDIR: the port transmits
    std::optional<Sender<MidiBytes>> loopback_sender;
    // A BIDIR port hears itself through the dispatcher instead; an RX port has nothing
    // to echo.
    if (loopback && mode == DeviceMode::TX) {
      auto channel = make_unbounded_channel<MidiBytes>();
      if (Status started = start_loopback_echo({.loopback_messages = std::move(channel.receiver),
                                                .port_name = name,
                                                .midi_manager = midi_manager,
                                                .monitor = MonitorTap(monitor)});
          !started) {
        return started;
      }
      loopback_sender = std::move(channel.sender);
    }
    if (Status started = start_forwarding({.device_messages = std::move(*created->receiver),
                                           .loopback = std::move(loopback_sender),
                                           .port_name = name,
                                           .transport = *transport,
                                           .monitor = MonitorTap(monitor)});
        !started) {
      return started;
    }
  }
  if (mode == DeviceMode::RX || mode == DeviceMode::BIDIR) {
    dispatcher.devices.insert_or_assign(TransportManager::device_hash_for(name),
                                        DeviceRxInfo{.name = name,
                                                     .monitor = MonitorTap(monitor),
                                                     .midi_manager = midi_manager,
                                                     .sender_id = (*transport)->transport_id(),
                                                     .loopback = loopback});
    if (!dispatcher.transport) {
      dispatcher.transport = *transport;
    }
  }
  return {};
}

Status QuorvelApp::start_dispatcher(DispatcherSetup dispatcher) {
  ignore_own_packets();
  if (!dispatcher.transport && !transports.empty()) {
    // No port receives, but pings still want their pongs.
    dispatcher.transport = transports.begin()->second;
  }
  if (!dispatcher.transport) {
    return {};
  }
  return start_receive_dispatcher({.transport = std::move(dispatcher.transport),
                                   .pong_sender = pong_sender,
                                   .devices = std::move(dispatcher.devices),
                                   .stop = dispatcher_stop,
                                   .instance_id = instance_id,
                                   .losses = receive_losses,
                                   .round_trips = peer_round_trips,
                                   .departures = peer_departures,
                                   .receive = {}});
}

void QuorvelApp::ignore_own_packets() {
  if (hears_own_packets || !recv_socket) {
    return;
  }
  for (const auto& [name, transport] : transports) {
    const std::string& sender = transport->interface_ip();
    for (const std::string& membership : joined_multicast_ips) {
      // Each pair is tried once. A failure (a membership whose join failed) changes
      // nothing the user sees: the dispatcher still knows its own packets and drops them.
      if (ignored_senders.emplace(membership, sender).second) {
        (void)ignore_sender(*recv_socket, membership, sender);
      }
    }
  }
}

}  // namespace quorvel
