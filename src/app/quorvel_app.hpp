#pragma once
// QuorvelApp: the engine's one central object. It holds the loaded configuration, peer
// discovery, the monitor settings and what the receive dispatcher and the latency test
// share, and owns two parts with their own state: the open ports (OpenPorts: the MIDI
// manager, the transports, the loopback-only ports and the shared receive socket) and
// the supervision schedule (Supervision).
//
// Thread contract: the object belongs to the engine's main thread, which alone reads and
// writes its plain fields and calls its parts. Other threads see only what it shares
// explicitly (see shared_state.hpp): atomic flags, the locked filter set and MIDI manager,
// the locked pong and transport slots, and the reference-counted transports and receive
// socket, each handed to a thread as its own reference when the thread starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app_clock.hpp"
#include "app/monitor_settings.hpp"
#include "app/open_ports.hpp"
#include "app/peer_departures.hpp"
#include "app/peer_round_trips.hpp"
#include "app/shared_state.hpp"
#include "app/supervision.hpp"
#include "base/doorbell.hpp"
#include "base/result.hpp"
#include "base/stop_signal.hpp"
#include "config/config.hpp"
#include "discovery/discovery_manager.hpp"
#include "network/network_info.hpp"
#include "transport/receive_losses.hpp"
#include "transport/steady_senders.hpp"

namespace quorvel {

// The configuration file the engine reads from its working directory, and reloads.
inline constexpr std::string_view kConfigFileName = "quorvel.ini";

// What the application takes from the machine besides its MIDI system. Each empty member
// means the machine's own: its clocks, ifconfig, the system's mDNS daemon. Tests put in
// their own to move time by hand or to see interfaces and daemons come and go.
struct AppEnvironment {
  std::shared_ptr<const AppClock> clock;
  std::function<NetworkInfo(std::string_view setting)> resolve_interface;
  std::function<Result<DiscoveryManager>()> create_discovery;
};

class QuorvelApp {
 public:
  // A fresh application on the given MIDI system (nullptr: the system's own, opened only
  // when the first port is created). Opens nothing and starts no thread.
  explicit QuorvelApp(std::shared_ptr<MidiBackend> midi_backend = nullptr,
                      AppEnvironment environment = {});
  QuorvelApp(const QuorvelApp&) = delete;
  QuorvelApp& operator=(const QuorvelApp&) = delete;
  // Stops the dispatcher; the other threads end as the devices go with the manager.
  ~QuorvelApp();

  // The start-up sequence: reads and checks the file, opens every port with its threads,
  // starts the dispatcher and discovery, runs the startup commands, pauses 800 ms and
  // prints the status block and the port table. An empty text on success. A file that
  // cannot be used leaves the object unchanged; when `path` is "quorvel.ini" and it does
  // not exist, the sample is written and the process ends with status 0 (a first run);
  // with `MissingConfig::kReport` (a running engine's reload, whose console and ports
  // must not vanish) that is an error like any other.
  enum class MissingConfig { kWriteSampleAndExit, kReport };
  Result<std::string> load_config(const std::string& path,
                                  MissingConfig missing = MissingConfig::kWriteSampleAndExit);

  // Opens one port of a configuration as the start-up sequence does (its device, its
  // transport on the shared receive socket, its threads), logs its port line and says
  // what became of it. The error is only a thread the system refused. Receiving ports add
  // their record to `dispatcher`.
  Result<PortOutcome> open_port(const std::string& name, const MidiPortConfig& port,
                                DispatcherSetup& dispatcher);

  // Starts the one receive dispatcher of the ports opened into `dispatcher`, receiving
  // with its transport or, when no port receives, any of the open transports; nothing
  // when there is no transport at all. The receive socket ignores the engine's own
  // packets from then on, unless a port hears them (see ReceiveSocket).
  Status start_dispatcher(DispatcherSetup dispatcher);

  // Ends the running configuration's ports: stops the dispatcher, forgets the transports,
  // the receive socket and the loopback-only ports, and lets go of the MIDI manager,
  // waiting (a few seconds at most) until its devices are gone, so that no port of the
  // old configuration is left for applications to see. A new, empty manager takes its
  // place. The forwarding threads end as their devices go.
  void close_ports();

  // Resets the per-configuration state and loads "quorvel.ini" again; the reload's
  // report, or the start-up sequence's error.
  Result<std::string> full_reload();

  // Runs one line of the configuration's startup commands; returns its message.
  std::string execute_startup_command(std::string_view line);

  // "none", or the active filter classes in byte order joined by ", ".
  std::string get_active_filters() const;

  using SteadyTime = AppClock::MonotonicTime;
  using WallTime = AppClock::WallTime;

  // The descriptors that are readable when the supervision has news (see Supervision):
  // the MIDI system's doorbell, unless it has none and supervision asks it once a second,
  // and discovery's.
  std::vector<int> news_fds() const;
  // Rung when discovery's table changed, for the supervision to look for senders that
  // left.
  const Doorbell& discovery_news() const { return *discovery_news_; }

  // Where the main thread takes its time from.
  const AppClock& clock() const { return *clock_; }
  // A port's network setting resolved on this machine (ifconfig, unless a test put its
  // own resolution in).
  NetworkInfo resolve_interface(std::string_view setting) const;

  // The open ports of the running configuration, and the supervision schedule.
  OpenPorts& ports() { return ports_; }
  const OpenPorts& ports() const { return ports_; }
  Supervision& supervision() { return supervision_; }
  const Supervision& supervision() const { return supervision_; }
  // Shorthands for what the commands and reports read of the open ports.
  const SharedMidiManager& midi_manager() const { return ports_.midi_manager(); }
  const TransportMap& transports() const { return ports_.transports(); }

  // The configuration that the last successful load opened.
  std::optional<Config> config;
  // monitor_enabled, active_filters (shared with threads) and discovery_interval.
  MonitorSettings monitor;
  // Present when the discovery service could be created.
  std::optional<DiscoveryManager> discovery;
  // Identifies this running engine in pings and pongs.
  const Uuid instance_id;
  std::shared_ptr<PongSlot> pong_sender = std::make_shared<PongSlot>();
  SharedFlag test_loop_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag test_loop_running = std::make_shared<std::atomic<bool>>(false);
  // Ends the running configuration's dispatcher (a new one for each dispatcher).
  std::shared_ptr<StopSignal> dispatcher_stop = std::make_shared<StopSignal>();
  // What the receive dispatcher counted as lost on the way in (its accessor: counts()).
  std::shared_ptr<ReceiveLosses> receive_losses = std::make_shared<ReceiveLosses>();
  // What the receive dispatcher learned of the senders of steady ports (its accessor:
  // senders()).
  std::shared_ptr<SteadySenders> steady_senders = std::make_shared<SteadySenders>();
  // The last answer of each engine to this engine's pings (noted by the dispatcher).
  std::shared_ptr<PeerRoundTrips> peer_round_trips = std::make_shared<PeerRoundTrips>();
  // Ports that discovery no longer sees, for the dispatcher to let their notes go; the
  // supervision step fills it. It starts again with each dispatcher.
  std::shared_ptr<PeerDepartures> peer_departures = std::make_shared<PeerDepartures>();

 private:
  void start_discovery();

  // Whether a dispatcher runs on dispatcher_stop: close_ports waits for its end.
  bool dispatcher_started_ = false;

  const std::shared_ptr<MidiBackend> midi_backend_;
  const std::shared_ptr<const Doorbell> discovery_news_ = std::make_shared<const Doorbell>();
  const std::shared_ptr<const AppClock> clock_;
  const AppEnvironment environment_;
  OpenPorts ports_;
  Supervision supervision_;
};

}  // namespace quorvel
