#include "app/receive_dispatcher.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/port_route.hpp"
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
// While a port holds back messages its MIDI system could not take yet, the dispatcher
// wakes this often to release them, whether or not datagrams arrive.
constexpr int kReleasePollMs = 1;
// A port that keeps losing messages is told at most once a second.
constexpr auto kLostWarningInterval = 1s;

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
      : in_(std::move(inputs)), notes_guard_(in_.note_timing), scratch_(kMaxPayloadSize) {
    // Resolved once: from here on a message finds its port by its device hash alone.
    for (auto& [hash, port] : in_.devices) {
      routes_.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                      std::forward_as_tuple(std::move(port)));
    }
    in_.devices.clear();
    if (!in_.receive) {
      in_.receive = [this] { return receive_from_socket(); };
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
      release_held();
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

  // The next datagram; while a port holds messages back, no more than a millisecond's
  // wait, so that they go out as soon as their MIDI system has room.
  Result<std::optional<ReceivedPacket>> receive_from_socket() {
    if (holding_) {
      pollfd socket{in_.transport->recv_socket()->get(), POLLIN, 0};
      if (::poll(&socket, 1, kReleasePollMs) == 0) {
        return std::optional<ReceivedPacket>();
      }
    }
    return in_.transport->receive_packet();
  }

  // Whatever held-back messages the ports' MIDI systems take now; and a warning for a port
  // that lost some, at most once a second.
  void release_held() {
    if (!holding_ && !losing_) {
      return;
    }
    holding_ = false;
    losing_ = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [hash, route] : routes_) {
      holding_ = route.release_held(scratch_) || holding_;
      if (Status released = route.take_refusal(); !released) {
        send_log(LogMessage::warning(
            fmt::format("MIDI send error on {}: {}", route.port().name, released.error().text)));
      }
      if (now < next_lost_warning_) {
        losing_ = true;
        continue;
      }
      if (const std::uint64_t lost = route.take_lost(); lost > 0) {
        send_log(LogMessage::warning(
            fmt::format("MIDI send error on {}: the JACK server is not taking messages (output "
                        "queue full)",
                        route.port().name)));
        next_lost_warning_ = now + kLostWarningInterval;
      }
    }
  }

  // One message to a port's route; what it cannot take now is held for it alone.
  void deliver_to(PortRoute& route, std::span<const std::uint8_t> message) {
    if (Status sent = route.deliver(message); !sent) {
      send_log(LogMessage::warning(
          fmt::format("MIDI send error on {}: {}", route.port().name, sent.error().text)));
    }
    if (route.holding()) {
      holding_ = true;
      losing_ = true;
    }
  }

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
    const auto found = routes_.find(packet.device_hash);
    if (found == routes_.end()) {
      return;  // a port this engine does not have
    }
    PortRoute& route = found->second;
    const DeviceRxInfo& port = route.port();
    if (packet.sender_id == port.sender_id && !port.loopback) {
      return;  // the port's own packet, back through the multicast loop
    }
    const std::uint64_t lost = in_.losses->note_packet(packet.sender_id, packet.device_hash,
                                                       packet.sequence, port.name, source, now);
    if (packet.sender_id != port.sender_id) {  // a port's own notes cannot be left behind
      notes_guard_.on_midi(packet.sender_id, packet.device_hash, source.sin_addr, packet.payload,
                           lost, now, *this);
    }
    port.monitor.show("in", port.name, packet.payload, &route.tempo());
    deliver_to(route, packet.payload);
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
    if (const auto found = routes_.find(device_hash); found != routes_.end()) {
      deliver_to(found->second, message);
    }
  }

  void released(std::uint32_t device_hash, const in_addr& sender_address,
                midi_format::HeldNotes::Released what, HangingNoteGuard::Reason why) override {
    const auto found = routes_.find(device_hash);
    if (found == routes_.end()) {
      return;
    }
    std::string held = what.notes > 0 ? counted(what.notes, "held note", "held notes") : "";
    if (what.pedals > 0) {
      held +=
          (held.empty() ? "" : " and ") + counted(what.pedals, "sustain pedal", "sustain pedals");
    }
    send_log(LogMessage::warning(fmt::format("Released {} on {} from {}: {}", held,
                                             found->second.port().name, ipv4_text(sender_address),
                                             reason_text(why))));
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

  DispatcherInputs in_;
  HangingNoteGuard notes_guard_;
  std::unordered_map<std::uint32_t, PortRoute> routes_;  // by device hash
  std::vector<std::uint8_t> scratch_;                    // for releasing held messages
  bool holding_ = false;                                 // some port holds messages back
  bool losing_ = false;  // some port may have lost messages not yet told
  std::chrono::steady_clock::time_point next_lost_warning_{};
};

}  // namespace

void run_receive_dispatcher(DispatcherInputs inputs) { Dispatcher(std::move(inputs)).run(); }

Status start_receive_dispatcher(DispatcherInputs inputs) {
  return start_detached_loop("quorvel-rx", run_receive_dispatcher, std::move(inputs));
}

}  // namespace quorvel
