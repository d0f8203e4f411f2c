/*
 * Builds named virtual devices out of backend endpoints and keeps a record of each by name.
 * create_virtual_device() makes the shared client on first use, then a destination, a source or
 * both according to the mode, and store_device() files the result. Incoming packets are split by
 * the read procedure and travel through a channel whose receiver goes to the caller. Outgoing
 * messages start from a device name, which source_for() turns into a source ref for
 * send_to_rx_device() and open_feed().
 */
#include "midi_virtual/midi_manager.hpp"

#include <utility>

#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {
namespace {

// The destination's read procedure: split, one vector per message, each with the time
// of its packet, send without waiting. A failed send (the forwarding thread is gone) is
// dropped on purpose.
MidiReadProcedure make_read_procedure(Sender<StampedMidi> sender) {
  // The closure owns its sender and copies each message, since the spans point into a packet it
  // does not own. A packet F8 90 3C 64 becomes two sends, F8 and 90 3C 64, with the same time.
  // Nothing is kept between calls, so a message cut off at the end of a packet is not joined to
  // the next one.
  return [sender = std::move(sender)](std::span<const std::uint8_t> packet,
                                      std::uint64_t played_us) mutable {
    for_each_midi_message(packet, [&](std::span<const std::uint8_t> message) {
      (void)sender.try_send({MidiBytes(message.begin(), message.end()), played_us});
    });
  };
}

}  // namespace

MidiManager::MidiManager() : MidiManager(make_rtmidi_backend()) {}

MidiManager::MidiManager(std::shared_ptr<MidiBackend> backend) : backend_(std::move(backend)) {}

MidiManager::~MidiManager() = default;

Result<MidiEndpointHandle> MidiManager::create_destination(std::string_view name,
                                                           Sender<StampedMidi> sender) {
  // Needs client_ to be set, which create_virtual_device() sees to before it calls this or
  // create_source().
  auto ref =
      backend_->create_destination(client_->ref(), name, make_read_procedure(std::move(sender)));
  if (!ref) {
    return Error{"Failed to create virtual destination: " + ref.error().text};
  }
  return MidiEndpointHandle(backend_, *ref);
}

Result<MidiEndpointHandle> MidiManager::create_source(std::string_view name) {
  auto ref = backend_->create_source(client_->ref(), name);
  if (!ref) {
    // Passed on without a prefix, because the callers word it differently: a virtual source or a
    // loopback source.
    return ref.error();
  }
  return MidiEndpointHandle(backend_, *ref);
}

void MidiManager::store_device(VirtualMidiDevice device, std::optional<MidiEndpointHandle> source) {
  MutexLock lock(mutex_);
  if (source) {
    // The newest source of a name is the one that emits; older ones stay until the end.
    sources_.push_back(std::move(*source));
    // Sources are only appended, so stored indexes stay valid. Creating A, B and A again leaves A
    // at index 2, while the first A at index 0 stays open but is no longer looked up.
    source_index_[device.name] = sources_.size() - 1;
  }
  // The key is a string of its own because the record moved in beside it carries the name too. A
  // record already under that name is replaced.
  std::string key = device.name;
  devices_.insert_or_assign(std::move(key), std::move(device));
}

Result<CreatedDevice> MidiManager::create_virtual_device(std::string_view name, DeviceMode mode,
                                                         bool loopback) {
  const std::string api(backend_->api_name());
  // One client serves all devices. If making it fails, client_ stays empty and the next call tries
  // again.
  if (!client_) {
    auto client = backend_->create_client(kMidiClientName);
    if (!client) {
      return Error{"Failed to create " + api + " client: " + client.error().text};
    }
    client_.emplace(backend_, *client);
  }

  switch (mode) {
    case DeviceMode::OFF:
      return Error{"Cannot create device with MODE=OFF"};

    case DeviceMode::BIDIR: {
      auto channel = make_unbounded_channel<StampedMidi>();
      // The sender is copied here: one copy lives in the read procedure, and the original moves
      // into the device record below.
      auto destination = create_destination(name, channel.sender);
      if (!destination) {
        return destination.error();
      }
      auto source = create_source(name);
      if (!source) {
        // `destination` goes out of scope here and is disposed again.
        return Error{"Failed to create virtual source: " + source.error().text};
      }
      // Registered only once both endpoints exist, so a failed BIDIR device leaves neither behind.
      destinations_.push_back(std::move(*destination));
      store_device({std::move(channel.sender), std::string(name), loopback, true, mode},
                   std::move(*source));
      return CreatedDevice{"Created " + api + " BIDIR device: " + std::string(name) + " (TX+RX)",
                           std::move(channel.receiver)};
    }

    case DeviceMode::RX: {
      auto source = create_source(name);
      if (!source) {
        return Error{"Failed to create virtual source: " + source.error().text};
      }
      // An RX device has only a source, so nothing arrives from outside: the record has no sender
      // and the caller gets no receiver.
      store_device({std::nullopt, std::string(name), loopback, true, mode}, std::move(*source));
      return CreatedDevice{"Created " + api + " RX device: " + std::string(name), std::nullopt};
    }

    case DeviceMode::TX: {
      auto channel = make_unbounded_channel<StampedMidi>();
      auto destination = create_destination(name, channel.sender);
      if (!destination) {
        return destination.error();
      }
      destinations_.push_back(std::move(*destination));
      // Stays empty without loopback; store_device() then adds no source.
      std::optional<MidiEndpointHandle> loopback_source;
      if (loopback) {
        auto source = create_source(name);
        if (!source) {
          // The destination stays registered, without a record, until the manager goes.
          return Error{"Failed to create loopback source: " + source.error().text};
        }
        loopback_source.emplace(std::move(*source));
      }
      store_device({std::move(channel.sender), std::string(name), loopback, true, mode},
                   std::move(loopback_source));
      return CreatedDevice{
          "Created " + api + " TX device: " + std::string(name) + (loopback ? " + loopback" : ""),
          std::move(channel.receiver)};
    }
  }
  // Every case above returns, so only a mode value outside them gets here.
  return Error{"Cannot create device with MODE=OFF"};
}

// The record makes get_device_status() answer inactive instead of not created.
void MidiManager::add_failed_device(std::string_view name, DeviceMode mode, bool loopback) {
  store_device({std::nullopt, std::string(name), loopback, false, mode}, std::nullopt);
}

std::vector<std::string> MidiManager::device_names() const {
  MutexLock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(devices_.size());
  for (const auto& entry : devices_) {
    names.push_back(entry.first);
  }
  return names;
}

std::string_view MidiManager::get_device_status(std::string_view name) const {
  MutexLock lock(mutex_);
  const auto found = devices_.find(std::string(name));
  if (found == devices_.end()) {
    return kDeviceNotCreated;
  }
  return found->second.active ? kDeviceActive : kDeviceInactive;
}

std::optional<VirtualMidiDevice> MidiManager::find_device(std::string_view name) const {
  MutexLock lock(mutex_);
  const auto found = devices_.find(std::string(name));
  if (found == devices_.end()) {
    return std::nullopt;
  }
  // Returns a copy, which stays valid after the lock is released and the record is replaced.
  return found->second;
}

Result<MidiEndpointRef> MidiManager::source_for(std::string_view name) const {
  MutexLock lock(mutex_);
  const std::string key(name);
  const auto found = devices_.find(key);
  if (found == devices_.end()) {
    return Error{"Device '" + key + "' not found"};
  }
  const VirtualMidiDevice& device = found->second;
  // A TX device emits only through its loopback source, so TX without loopback is refused here.
  // Whether the device is active is not looked at.
  const bool can_emit = device.mode == DeviceMode::RX || device.mode == DeviceMode::BIDIR ||
                        (device.mode == DeviceMode::TX && device.loopback);
  if (!can_emit) {
    return Error{"Device '" + key + "' cannot receive (mode: " + std::string(device.mode.text()) +
                 ")"};
  }
  const auto index = source_index_.find(key);
  // Reached, for example, by an RX device known only from add_failed_device(), which stores no
  // source.
  if (index == source_index_.end()) {
    return Error{"No source mapped for device '" + key + "'"};
  }
  return sources_[index->second].ref();
}

Status MidiManager::send_to_rx_device(std::string_view name,
                                      std::span<const std::uint8_t> message) const {
  const auto source = source_for(name);
  if (!source) {
    return source.error();
  }
  // The MIDI system is called without the registry lock.
  if (auto emitted = backend_->emit(*source, message); !emitted) {
    return Error{std::string(backend_->api_name()) + " error: " + emitted.error().text};
  }
  return {};
}

Result<std::unique_ptr<SourceFeed>> MidiManager::open_feed(std::string_view name) const {
  const auto source = source_for(name);
  if (!source) {
    return source.error();
  }
  // The name is resolved once: the feed is opened for the source that is newest now, and a later
  // device of the same name does not redirect it.
  return backend_->open_feed(*source);
}

}  // namespace quorvel
