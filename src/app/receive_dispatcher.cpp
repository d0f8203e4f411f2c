#include "app/receive_dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "app/detached_thread.hpp"
#include "app/thread_priority.hpp"
#include "console_log/console_log.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "quorvel/version.hpp"
#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/midi_packet.hpp"
#include "transport/multicast_sockets.hpp"
#include "transport/peer_response.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr int kErrorsBeforeBackOff = 10;
constexpr std::chrono::milliseconds kErrorPause = 50ms;
constexpr std::chrono::milliseconds kBackOff = 5s;

std::string_view reason_text(HangingNoteGuard::Reason why) {
  switch (why) {
    case HangingNoteGuard::Reason::kPacketsLost:
      return "packets from it were lost";
    case HangingNoteGuard::Reason::kSenderGone:
      return "it is no longer announced";
    case HangingNoteGuard::Reason::kSilence:
      return "it fell silent and its engine does not answer";
  }
  return "";
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

class Dispatcher : private HangingNoteGuard::Sink {
 public:
  explicit Dispatcher(DispatcherInputs inputs)
      : in_(std::move(inputs)), notes_guard_(in_.note_timing) {
    if (!in_.receive) {
      in_.receive = [transport = in_.transport] { return transport->receive_packet(); };
    }
    if (!in_.pause) {
      in_.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    }
    if (!in_.losses) {
      in_.losses = std::make_shared<ReceiveLosses>();
    }
  }

  void run() {
    raise_to_interactive_priority();
    int consecutive_errors = 0;
    for (;;) {
      auto received = in_.receive();
      if (!received) {
        ++consecutive_errors;
        send_log(LogMessage::error(fmt::format("UDP receive error ({}/{}): {}", consecutive_errors,
                                               kErrorsBeforeBackOff, received.error().text)));
        if (stop_requested()) {
          break;
        }
        if (consecutive_errors < kErrorsBeforeBackOff) {
          in_.pause(kErrorPause);
        } else {
          send_log(LogMessage::error(
              "UDP dispatcher: 10 consecutive errors \u2014 backing off 5s and retrying"));
          consecutive_errors = 0;
          in_.pause(kBackOff);
        }
        continue;
      }
      consecutive_errors = 0;
      if (!received->has_value()) {
        const auto now = ReceiveLosses::Clock::now();
        look_after_notes(now);
        warn_of_losses(now);
        if (stop_requested()) {
          break;
        }
        continue;
      }
      const auto now = ReceiveLosses::Clock::now();
      in_.losses->note_socket_drops((*received)->socket_drops, now);
      handle(**received, now);
      look_after_notes(now);
      warn_of_losses(now);
      // Under steady traffic no receive times out: a reload must not wait for a pause.
      if (stop_requested()) {
        break;
      }
    }
    send_log(LogMessage::plain("UDP dispatcher stopped"));
  }

 private:
  bool stop_requested() const { return in_.stop->load(std::memory_order_relaxed); }

  // Losses not yet told, when it is time to tell them again.
  void warn_of_losses(ReceiveLosses::Clock::time_point now) const {
    for (std::string& line : in_.losses->take_due_warnings(now)) {
      send_log(LogMessage::warning(std::move(line)));
    }
  }

  void handle(const ReceivedPacket& received, ReceiveLosses::Clock::time_point now) {
    const MidiPacket& packet = received.packet;
    switch (packet.device_hash) {
      case kPingDeviceHash:
        answer_ping(packet, received.source);
        break;
      case kPongDeviceHash:
        take_pong(packet, received.source, now);
        break;
      default:
        deliver(packet, received.source, now);
        break;
    }
  }

  void answer_ping(const MidiPacket& ping, sockaddr_in source) const {
    if (ping.sender_id == in_.instance_id) {
      return;  // our own ping, back through the multicast loop
    }
    const MidiPacket pong = MidiPacket::new_pong(ping.sender_id, in_.instance_id, machine_name(),
                                                 kVersion, kBuildNumber, ping.timestamp_us);
    // The ping left from its sender's send socket, on a port of the system's choosing;
    // the answer goes to the port on which every engine's receive socket listens.
    source.sin_port = htons(kMulticastPort);
    in_.transport->send_ctrl_unicast(pong.serialize(), source);
  }

  void take_pong(const MidiPacket& pong, const sockaddr_in& source,
                 ReceiveLosses::Clock::time_point now) {
    const bool answers_us =
        pong.payload.size() >= kPongIdSize &&
        std::equal(in_.instance_id.begin(), in_.instance_id.end(), pong.payload.begin());
    if (!answers_us) {
      return;
    }
    notes_guard_.on_peer_alive(source.sin_addr, now);
    PeerResponse response = PeerResponse::from_pong(pong, source, current_timestamp_us());
    if (in_.round_trips) {
      in_.round_trips->note(response, now);
    }
    auto waiting = in_.pong_sender->lock();
    if (waiting->has_value()) {
      (void)(*waiting)->send(std::move(response));
    }
  }

  void deliver(const MidiPacket& packet, const sockaddr_in& source,
               ReceiveLosses::Clock::time_point now) {
    const auto device = in_.devices.find(packet.device_hash);
    if (device == in_.devices.end()) {
      return;  // a port this engine does not have
    }
    const DeviceRxInfo& port = device->second;
    if (packet.sender_id == port.sender_id && !port.loopback) {
      return;  // the port's own packet, back through the multicast loop
    }
    const std::uint64_t lost = in_.losses->note_packet(packet.sender_id, packet.device_hash,
                                                       packet.sequence, port.name, source, now);
    if (packet.sender_id != port.sender_id) {  // a port's own notes cannot be left behind
      notes_guard_.on_midi(packet.sender_id, packet.device_hash, source.sin_addr, packet.payload,
                           lost, now, *this);
    }
    port.monitor.show("in", port.name, packet.payload, &tempo_of(packet.device_hash));
    Status sent = port.midi_manager->read()->send_to_rx_device(port.name, packet.payload);
    if (!sent) {
      send_log(LogMessage::warning(
          fmt::format("MIDI send error on {}: {}", port.name, sent.error().text)));
    }
  }

  // Senders gone from discovery, and silences that have lasted too long.
  void look_after_notes(ReceiveLosses::Clock::time_point now) {
    if (in_.departures) {
      for (const PeerPort& gone : in_.departures->take()) {
        notes_guard_.on_peer_gone(gone.address, gone.device_hash, *this);
      }
    }
    notes_guard_.tick(now, *this);
  }

  // HangingNoteGuard::Sink
  void emit(std::uint32_t device_hash, std::span<const std::uint8_t> message) override {
    const auto device = in_.devices.find(device_hash);
    if (device == in_.devices.end()) {
      return;
    }
    const DeviceRxInfo& port = device->second;
    if (Status sent = port.midi_manager->read()->send_to_rx_device(port.name, message); !sent) {
      send_log(LogMessage::warning(
          fmt::format("MIDI send error on {}: {}", port.name, sent.error().text)));
    }
  }

  void released(std::uint32_t device_hash, const in_addr& sender_address,
                midi_format::HeldNotes::Released what, HangingNoteGuard::Reason why) override {
    const auto device = in_.devices.find(device_hash);
    if (device == in_.devices.end()) {
      return;
    }
    std::string held = what.notes > 0 ? counted(what.notes, "held note", "held notes") : "";
    if (what.pedals > 0) {
      held +=
          (held.empty() ? "" : " and ") + counted(what.pedals, "sustain pedal", "sustain pedals");
    }
    send_log(
        LogMessage::warning(fmt::format("Released {} on {} from {}: {}", held, device->second.name,
                                        ipv4_text(sender_address), reason_text(why))));
  }

  void probe(const in_addr& address) override {
    if (!in_.transport) {
      return;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = address;
    destination.sin_port = htons(kMulticastPort);
    in_.transport->send_ctrl_unicast(MidiPacket::new_ping(in_.instance_id).serialize(),
                                     destination);
  }

  midi_format::ClockBpmTracker& tempo_of(std::uint32_t device_hash) {
    return tempo_by_device_[device_hash];
  }

  DispatcherInputs in_;
  HangingNoteGuard notes_guard_;
  std::unordered_map<std::uint32_t, midi_format::ClockBpmTracker> tempo_by_device_;
};

}  // namespace

void run_receive_dispatcher(DispatcherInputs inputs) { Dispatcher(std::move(inputs)).run(); }

Status start_receive_dispatcher(DispatcherInputs inputs) {
  return start_detached_loop("quorvel-rx", run_receive_dispatcher, std::move(inputs));
}

}  // namespace quorvel
