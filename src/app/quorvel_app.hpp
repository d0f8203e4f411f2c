#pragma once
// QuorvelApp: the engine's one central object. It holds the loaded configuration, the
// MIDI device manager, the per-port transports, peer discovery, the monitor settings and
// the bookkeeping of ports that run without network.
//
// Thread contract: the object belongs to the engine's main thread, which alone reads and
// writes its plain fields. Other threads see only what it shares explicitly (see
// shared_state.hpp): atomic flags, the locked filter set and MIDI manager, the locked pong
// and transport slots, and the reference-counted transports and receive socket, each
// handed to a thread as its own reference when the thread starts.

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
#include "app/peer_departures.hpp"
#include "app/peer_round_trips.hpp"
#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "discovery/discovery_manager.hpp"
#include "network/network_info.hpp"
#include "transport/receive_losses.hpp"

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

// What the receive dispatcher of one configuration gets, gathered while its ports open:
// the receive record of every receiving port, and the transport to receive with (the
// first receiving port's).
struct DispatcherSetup {
  DeviceRxMap devices;
  std::shared_ptr<TransportManager> transport;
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
  // transport on the shared receive socket, its threads) and logs its port line. A port
  // that cannot be opened is reported and skipped; the error is only a thread the system
  // refused. Receiving ports add their record to `dispatcher`.
  Status open_port(const std::string& name, const MidiPortConfig& port,
                   DispatcherSetup& dispatcher);

  // Starts the one receive dispatcher of the ports opened into `dispatcher`, receiving
  // with its transport or, when no port receives, any of `transports`; nothing when
  // there is no transport at all. The receive socket ignores the engine's own packets
  // from then on, unless a port hears them (ignore_own_packets).
  Status start_dispatcher(DispatcherSetup dispatcher);

  // Unless a port hears the engine's own packets, makes each membership of the receive
  // socket ignore datagrams sent from the transports' addresses: the engine's own
  // packets back through the multicast loop, which the dispatcher would wake only to drop.
  // No other engine sends from these addresses (one engine runs per network stack).
  // Called again whenever a membership or a transport is added.
  void ignore_own_packets();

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

  // A new, empty MIDI manager on this application's MIDI system (for a full reload).
  SharedMidiManager make_midi_manager() const;

  using SteadyTime = AppClock::MonotonicTime;
  using WallTime = AppClock::WallTime;

  // Where the main thread takes its time from.
  const AppClock& clock() const { return *clock_; }
  // A port's network setting resolved on this machine (ifconfig, unless a test put its
  // own resolution in).
  NetworkInfo resolve_interface(std::string_view setting) const;

  // The configuration that the last successful load opened.
  std::optional<Config> config;
  // monitor_enabled, active_filters (shared with threads) and discovery_interval.
  MonitorSettings monitor;
  // Present when the discovery service could be created.
  std::optional<DiscoveryManager> discovery;
  SharedMidiManager midi_manager;
  // One entry per network port that got a transport.
  std::unordered_map<std::string, std::shared_ptr<TransportManager>> transports;
  // The one receive socket all network ports share; null until the first is opened.
  RecvSocket recv_socket;
  // Interface addresses on which recv_socket has joined the group.
  std::unordered_set<std::string> joined_multicast_ips;
  // Whether a port hears the engine's own packets through the dispatcher: a BIDIR port
  // with loopback on, or a receiving port that shares its name on the wire with another
  // port that transmits. Until one does, ignore_own_packets() keeps them off the socket.
  bool hears_own_packets = false;
  // The names on the wire (device hashes) of the ports opened to transmit and to receive.
  std::unordered_set<std::uint32_t> transmitting_names;
  std::unordered_set<std::uint32_t> receiving_names;
  // The (membership, sender) address pairs that recv_socket was told to ignore.
  std::set<std::pair<std::string, std::string>> ignored_senders;
  // Identifies this running engine in pings and pongs.
  const Uuid instance_id;
  std::shared_ptr<PongSlot> pong_sender = std::make_shared<PongSlot>();
  SharedFlag test_loop_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag test_loop_running = std::make_shared<std::atomic<bool>>(false);
  SharedFlag dispatcher_stop = std::make_shared<std::atomic<bool>>(false);
  // What the receive dispatcher counted as lost on the way in (its accessor: counts()).
  std::shared_ptr<ReceiveLosses> receive_losses = std::make_shared<ReceiveLosses>();
  // The last answer of each engine to this engine's pings (noted by the dispatcher).
  std::shared_ptr<PeerRoundTrips> peer_round_trips = std::make_shared<PeerRoundTrips>();
  // Ports that discovery no longer sees, for the dispatcher to let their notes go; the
  // supervision step fills it from departure_watch. Both start again with each dispatcher.
  std::shared_ptr<PeerDepartures> peer_departures = std::make_shared<PeerDepartures>();
  DepartureWatch departure_watch;
  SteadyTime next_departure_check;
  // Supervision: when to look at the network again, and what it looked like last time.
  SteadyTime next_network_check;
  std::unordered_map<std::string, std::string> port_ips;  // port name -> last address
  SteadyTime last_check_instant;
  WallTime last_check_wall_time;
  std::vector<DegradedPort> degraded_ports;
  SteadyTime next_promotion_check;
  // The MIDI system went away under the engine (its server stopped); while it is away,
  // supervision asks once a second whether it is back.
  bool midi_system_away = false;
  SteadyTime next_midi_system_check;
  // Incoming MIDI the engine fell too far behind to take: how much was told, and when to
  // look again (at most one warning a second, however long it goes on).
  std::uint64_t midi_input_overflows_told = 0;
  SteadyTime next_midi_input_check;

 private:
  Status open_local_port(const std::string& name);
  Status open_degraded_port(const std::string& name, const MidiPortConfig& port);
  // Records the name on the wire of a port about to open, and whether the engine hears
  // its own packets from now on.
  void note_name_on_the_wire(const std::string& name, DeviceMode mode, bool loopback);
  Status open_connected_port(const std::string& name, const MidiPortConfig& port, DeviceMode mode,
                             bool loopback, const std::string& address,
                             DispatcherSetup& dispatcher);
  void start_discovery();

  const std::shared_ptr<MidiBackend> midi_backend_;
  const std::shared_ptr<const AppClock> clock_;
  const AppEnvironment environment_;
};

}  // namespace quorvel
