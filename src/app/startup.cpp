// The start-up sequence: QuorvelApp::load_config, and the start of the dispatcher and of
// discovery. The ports themselves are opened by OpenPorts.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/quorvel_app.hpp"
#include "app/receive_dispatcher.hpp"
#include "base/styled_text.hpp"
#include "commands/status_reports.hpp"
#include "config/sample_config.hpp"
#include "console_log/console_log.hpp"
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
    if (auto opened = open_port(name, port, dispatcher); !opened) {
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
  if (Status browsing = created->start_browsing(discovery_news_); !browsing) {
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
  for (const OpenSession& session : ports_.sessions()) {
    if (Status announced =
            created->register_session(session.port_name, session.address, session.control_port);
        !announced) {
      log_plain(
          styled(fmt::format("Session {} not announced: {}", session.name, announced.error().text),
                 kYellow));
    }
  }
  discovery = std::move(*created);
}

Result<PortOutcome> QuorvelApp::open_port(const std::string& name, const MidiPortConfig& port,
                                          DispatcherSetup& dispatcher) {
  return ports_.open(name, port, dispatcher);
}

Status QuorvelApp::start_dispatcher(DispatcherSetup dispatcher) {
  ports_.ignore_own_packets();
  if (!dispatcher.transport && !transports().empty()) {
    // No port receives, but pings still want their pongs.
    dispatcher.transport = transports().begin()->second;
  }
  if (!dispatcher.transport) {
    return {};
  }
  Status started = start_receive_dispatcher(
      {.transport = std::move(dispatcher.transport),
       .pong_sender = pong_sender,
       .devices = std::move(dispatcher.devices),
       .stop = dispatcher_stop,
       .instance_id = instance_id,
       .losses = receive_losses,
       .steady = steady_senders,
       .round_trips = peer_round_trips,
       .departures = peer_departures,
       .receive = {},
       .pause = {},
       .sessions = std::move(dispatcher.sessions),
       .session_only_devices = std::move(dispatcher.session_only_devices)});
  dispatcher_started_ = started.has_value();
  return started;
}

}  // namespace quorvel
