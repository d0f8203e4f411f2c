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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/monitor_settings.hpp"
#include "app/shared_state.hpp"
#include "config/config.hpp"
#include "discovery/discovery_manager.hpp"
#include "transport/receive_losses.hpp"

namespace quorvel {

class QuorvelApp {
 public:
  // A fresh application on the given MIDI system (nullptr: the system's own, opened only
  // when the first port is created). Opens nothing and starts no thread.
  explicit QuorvelApp(std::shared_ptr<MidiBackend> midi_backend = nullptr);
  QuorvelApp(const QuorvelApp&) = delete;
  QuorvelApp& operator=(const QuorvelApp&) = delete;

  // Runs one line of the configuration's startup commands; returns its message.
  std::string execute_startup_command(std::string_view line);

  // "none", or the active filter classes in byte order joined by ", ".
  std::string get_active_filters() const;

  // A new, empty MIDI manager on this application's MIDI system (for a full reload).
  SharedMidiManager make_midi_manager() const;

  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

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
  // Identifies this running engine in pings and pongs.
  const Uuid instance_id;
  std::shared_ptr<PongSlot> pong_sender = std::make_shared<PongSlot>();
  SharedFlag test_loop_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag test_loop_running = std::make_shared<std::atomic<bool>>(false);
  SharedFlag dispatcher_stop = std::make_shared<std::atomic<bool>>(false);
  // What the receive dispatcher counted as lost on the way in (its accessor: counts()).
  std::shared_ptr<ReceiveLosses> receive_losses = std::make_shared<ReceiveLosses>();
  // Supervision: when to look at the network again, and what it looked like last time.
  SteadyTime next_network_check;
  std::unordered_map<std::string, std::string> port_ips;  // port name -> last address
  SteadyTime last_check_instant;
  WallTime last_check_wall_time;
  std::vector<DegradedPort> degraded_ports;
  SteadyTime next_promotion_check;

 private:
  const std::shared_ptr<MidiBackend> midi_backend_;
};

}  // namespace quorvel
