#pragma once
// MidiManager: the virtual MIDI devices of one configuration. Each port becomes a
// virtual destination (applications send into it) and/or a virtual source
// (applications receive from it), named exactly like the port. What applications send
// is cut into single messages and put on the device's channel for its forwarding
// thread, each with the moment it was played into the port; send_to_rx_device emits
// into a device's source.
//
// Thread contract. The owner keeps the manager behind a reader-writer lock:
//   - create_virtual_device and add_failed_device are writers (one at a time);
//   - send_to_rx_device, device_names, get_device_status, find_device and backend may
//     run concurrently from any number of threads, and are also safe against a writer
//     (the registry is guarded by an inner mutex held only for look-ups, never while
//     the MIDI system is called).
// Destination read procedures run on the MIDI system's thread and touch only their own
// channel sender. Endpoints are never removed one by one: all of them, then the client,
// are disposed when the manager is destroyed, which closes every device channel.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/stamped_midi.hpp"
#include "midi_virtual/device_mode.hpp"
#include "midi_virtual/message_splitter.hpp"
#include "midi_virtual/midi_backend.hpp"

namespace quorvel {

// The registry record of one port.
struct VirtualMidiDevice {
  // For TX and BIDIR devices a further sending end of the device channel (the
  // destination's read procedure holds another); absent for RX and failed devices.
  std::optional<Sender<StampedMidi>> sender;
  std::string name;
  bool loopback = false;
  bool active = false;  // false for a device recorded with add_failed_device
  DeviceMode mode = DeviceMode::OFF;
};

// What a successful create_virtual_device hands back.
struct CreatedDevice {
  std::string message;                            // the confirmation text
  std::optional<Receiver<StampedMidi>> receiver;  // the device channel, for TX and BIDIR
};

inline constexpr std::string_view kMidiClientName = "Quorvel";
inline constexpr std::string_view kDeviceActive = "midi_active";
inline constexpr std::string_view kDeviceInactive = "midi_inactive";
inline constexpr std::string_view kDeviceNotCreated = "not_created";

class MidiManager {
 public:
  // An empty manager on the system's MIDI backend (nothing is opened yet).
  MidiManager();
  // An empty manager on the given backend.
  explicit MidiManager(std::shared_ptr<MidiBackend> backend);

  MidiManager(const MidiManager&) = delete;
  MidiManager& operator=(const MidiManager&) = delete;
  ~MidiManager();

  // Creates the endpoints of port `name` for `mode`; the client is created first if
  // there is none yet (even when the mode is then refused).
  Result<CreatedDevice> create_virtual_device(std::string_view name, DeviceMode mode,
                                              bool loopback);

  // Records a port whose creation failed, replacing any record of that name.
  void add_failed_device(std::string_view name, DeviceMode mode, bool loopback);

  // The names of all registered devices, in no particular order.
  std::vector<std::string> device_names() const;

  // "midi_active", "midi_inactive" (recorded failed device) or "not_created".
  std::string_view get_device_status(std::string_view name) const;

  // A copy of the device's record, if registered. The copy's sender is one more sending
  // end: while it is kept, the device channel stays open.
  std::optional<VirtualMidiDevice> find_device(std::string_view name) const;

  // Emits one message from the port's source.
  Status send_to_rx_device(std::string_view name, std::span<const std::uint8_t> message) const;

  // A feed into the port's source for one producer thread (see SourceFeed), or the error
  // send_to_rx_device would give. The manager must outlive the feed.
  Result<std::unique_ptr<SourceFeed>> open_feed(std::string_view name) const;

  // The MIDI system this manager runs on, for the listing of all endpoints (which
  // needs no lock of the manager).
  std::shared_ptr<MidiBackend> backend() const { return backend_; }

 private:
  Result<MidiEndpointHandle> create_destination(std::string_view name, Sender<StampedMidi> sender);
  Result<MidiEndpointHandle> create_source(std::string_view name);
  // The source that emits for port `name`, or why the port cannot emit.
  Result<MidiEndpointRef> source_for(std::string_view name) const EXCLUDES(mutex_);
  // Registers the record and, when the device has one, its source, in one step.
  void store_device(VirtualMidiDevice device, std::optional<MidiEndpointHandle> source)
      EXCLUDES(mutex_);

  const std::shared_ptr<MidiBackend> backend_;

  // Changed by writers only. Declared before the endpoints so that it is disposed last.
  std::optional<MidiClientHandle> client_;
  std::vector<MidiEndpointHandle> destinations_;  // every destination, in creation order

  mutable Mutex mutex_;
  // Every source, in creation order.
  std::vector<MidiEndpointHandle> sources_ GUARDED_BY(mutex_);
  // Port name -> sources_ index.
  std::unordered_map<std::string, std::size_t> source_index_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, VirtualMidiDevice> devices_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
