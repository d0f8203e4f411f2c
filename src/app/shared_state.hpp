#pragma once
// What the application object shares with its threads, and the records the start-up
// sequence hands to them. Every shared object is reference-counted: a thread takes its
// own reference when it starts and keeps what it needs alive for as long as it runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/monitor_settings.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/machine.hpp"
#include "midi_virtual/midi_manager.hpp"
#include "transport/peer_response.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

// The MIDI manager under its reader-writer lock. A full reload replaces the application's
// reference with a new manager; threads keep the one they were started with.
using SharedMidiManager = std::shared_ptr<SharedGuarded<MidiManager>>;

// How the echo threads reach the manager: without keeping it alive. Their input closes
// only when the manager is gone, so a strong reference would keep both for ever.
using WeakMidiManager = std::weak_ptr<SharedGuarded<MidiManager>>;

// A flag that threads read without further ordering (stop requests, monitor on/off).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Where the latency test receives pongs while it waits for them; empty otherwise.
using PongSlot = Guarded<std::optional<Sender<PeerResponse>>>;

// A degraded port's transport: empty until the port's network comes up and it is
// promoted. Held for one send at a time, so a message goes out through the new transport
// or not at all.
using TransportSlot = Guarded<std::shared_ptr<TransportManager>>;

// A transmit port running loopback-only because its network is unusable.
struct DegradedPort {
  std::string name;
  std::string network;  // the port's setting, resolved again at each promotion attempt
  std::shared_ptr<TransportSlot> transport = std::make_shared<TransportSlot>();
};

// What the receive dispatcher needs to deliver one port's incoming MIDI.
struct DeviceRxInfo {
  std::string name;
  MonitorTap monitor;              // the application's monitor flag and filter set
  SharedMidiManager midi_manager;  // the manager current when the port was opened
  Uuid sender_id{};                // the transport_id of the port's own transport
  bool loopback = false;
  // Timing "steady": what arrives plays at its sender's time stamp plus the latency
  // learned for that sender, where the MIDI system can schedule it; else at once.
  bool steady = false;
};

// Keyed by the device hash of the port name; a later port with the same hash wins.
using DeviceRxMap = std::unordered_map<std::uint32_t, DeviceRxInfo>;

}  // namespace quorvel
