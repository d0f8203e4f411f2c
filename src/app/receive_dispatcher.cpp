#include "app/receive_dispatcher.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/port_route.hpp"
#include "app/thread_priority.hpp"
#include "base/doorbell.hpp"
#include "base/wall_clock.hpp"
#include "console_log/console_log.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "quorvel/version.hpp"
#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/midi_packet.hpp"
#include "transport/multicast_sockets.hpp"
#include "transport/peer_response.hpp"
#include "transport/receive_batch.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr int kErrorsBeforeBackOff = 10;
constexpr std::chrono::milliseconds kErrorPause = 50ms;
constexpr std::chrono::milliseconds kBackOff = 5s;
// After a receive error, a silence this long counts as the receive time-out that resets
// the count of consecutive errors.
constexpr auto kReceiveTimeout = 50ms;
// A port that keeps losing messages is told at most once a second.
constexpr auto kLostWarningInterval = 1s;

Deadline earliest(Deadline left, Deadline right) {
  if (!left) {
    return right;
  }
  return right ? std::min(*left, *right) : left;
}

// Waits for the stop or the end of `pause`, whichever comes first.
void pause_unless_stopped(const StopSignal& stop, std::chrono::milliseconds pause) {
  pollfd stopped{stop.fd(), POLLIN, 0};
  const Deadline until = Clock::now() + pause;
  while (!stop.requested() && ::poll(&stopped, 1, poll_timeout_until(until)) < 0 &&
         errno == EINTR) {
  }
}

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

// One receiving port as the dispatcher delivers to it: its route, and its name as the
// loss accounting knows it.
// `hears_lan`: false for a port that only session participants play into.
struct Route {
  Route(DeviceRxInfo info, ReceiveLosses& losses, bool hears_lan_in)
      : loss_name(losses.port_name(info.name)), port(std::move(info)), hears_lan(hears_lan_in) {}
  const ReceiveLosses::PortName loss_name;
  PortRoute port;
  const bool hears_lan;
};

// The receive socket, the stop and the departures come first in the poll set; the
// sessions' sockets after them.
constexpr std::size_t kFixedPollFds = 3;

class Dispatcher : private HangingNoteGuard::Sink, private PortSessions::LocalPlayer {
 public:
  explicit Dispatcher(DispatcherInputs inputs)
      : in_(std::move(inputs)),
        notes_guard_(in_.note_timing),
        sessions_(std::move(in_.sessions), *this),
        watched_(kFixedPollFds + sessions_.fd_count()),
        scratch_(PortRoute::kLargestHeld) {
    if (!in_.losses) {
      in_.losses = std::make_shared<ReceiveLosses>();
    }
    if (!in_.steady) {
      in_.steady = std::make_shared<SteadySenders>();
    }
    // Resolved once: from here on a message finds its port by its device hash alone.
    room_period_ = std::chrono::microseconds::max();
    for (auto* devices : {&in_.devices, &in_.session_only_devices}) {
      const bool hears_lan = devices == &in_.devices;
      for (auto& [hash, port] : *devices) {
        const auto [route, added] =
            routes_.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                            std::forward_as_tuple(std::move(port), *in_.losses, hears_lan));
        room_period_ = std::min(room_period_, route->second.port.room_period());
      }
      devices->clear();
    }
    sessions_.fill_poll_fds(std::span(watched_).subspan(kFixedPollFds));
    if (routes_.empty()) {
      room_period_ = std::chrono::milliseconds(1);
    }
    if (!in_.receive) {
      batch_ = std::make_unique<ReceiveBatch>();
    }
    if (!in_.pause) {
      in_.pause = [stop = in_.stop](std::chrono::milliseconds pause) {
        pause_unless_stopped(*stop, pause);
      };
    }
  }

  void run() {
    raise_to_interactive_priority();
    int consecutive_errors = 0;
    for (;;) {
      auto received = next_packet(consecutive_errors > 0);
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
      const auto now = Clock::now();
      if (received->has_value()) {
        in_.losses->note_socket_drops((*received)->socket_drops, now);
        handle(**received, now);
      }
      look_after_notes(now);
      sessions_.tick(now);
      warn_of_losses(now);
      // Under steady traffic the stop is seen after the packet at hand.
      if (stop_requested()) {
        break;
      }
    }
    send_log(LogMessage::plain("UDP dispatcher stopped"));
  }

 private:
  bool stop_requested() const { return in_.stop->requested(); }

  // The next datagram; nothing when the dispatcher woke for something else (a deadline,
  // departures, a stop). `after_error`: the receive time-out counts.
  Result<std::optional<ReceivedView>> next_packet(bool after_error) {
    if (in_.receive) {
      serve_sessions_without_waiting();
      auto scripted = in_.receive();
      if (!scripted) {
        return scripted.error();
      }
      scripted_ = std::move(*scripted);
      if (!scripted_) {
        return std::optional<ReceivedView>();
      }
      const MidiPacket& packet = scripted_->packet;
      return std::optional(ReceivedView{{packet.payload, packet.sender_id, packet.timestamp_us,
                                         packet.device_hash, packet.sequence},
                                        scripted_->source,
                                        scripted_->socket_drops,
                                        0});
    }
    if (next_in_batch_ == batch_->size()) {
      if (Status read = read_batch(after_error); !read) {
        return read.error();
      }
      if (batch_->size() == 0) {
        return std::optional<ReceivedView>();
      }
    }
    return batch_->view(next_in_batch_++);
  }

  // What the sessions' sockets hold now, for a test's script that replaces the wait.
  void serve_sessions_without_waiting() {
    if (sessions_.empty()) {
      return;
    }
    const std::span<pollfd> session_fds = std::span(watched_).subspan(kFixedPollFds);
    if (::poll(session_fds.data(), session_fds.size(), 0) > 0) {
      sessions_.on_polled(session_fds, Clock::now());
    }
  }

  // Takes what waits on the socket in one read: after a full batch at once, since more
  // may be waiting; otherwise once the socket has a datagram. Empty when the dispatcher
  // woke for something else.
  Status read_batch(bool after_error) {
    const bool more_may_wait = batch_->full();
    batch_->clear();
    next_in_batch_ = 0;
    if (more_may_wait) {
      auto read = in_.transport->receive_batch(*batch_);
      if (!read) {
        return read.error();
      }
      if (*read > 0) {
        return {};
      }
    }
    if (!wait_for_work(after_error)) {
      return {};
    }
    if (auto read = in_.transport->receive_batch(*batch_); !read) {
      return read.error();
    }
    return {};
  }

  // Sleeps until the socket has a datagram (true) or something else calls: a stop,
  // departures, a session's datagram (read here) or the next deadline (false).
  bool wait_for_work(bool after_error) {
    Deadline deadline = earliest(notes_guard_.next_due(), in_.losses->next_warning_due());
    deadline = earliest(deadline, sessions_.next_due());
    const auto now = Clock::now();
    if (after_error) {
      deadline = earliest(deadline, now + kReceiveTimeout);
    }
    if (holding_) {
      deadline = earliest(deadline, now + room_period_);
    }
    if (losing_) {
      deadline = earliest(deadline, next_lost_warning_);
    }
    std::vector<pollfd>& watched = watched_;
    watched[0] = {in_.transport->recv_socket()->get(), POLLIN, 0};
    watched[1] = {in_.stop->fd(), POLLIN, 0};
    watched[2] = {in_.departures ? in_.departures->posted().fd() : -1, POLLIN, 0};
    for (std::size_t i = kFixedPollFds; i < watched.size(); ++i) {
      watched[i].revents = 0;
    }
    if (::poll(watched.data(), watched.size(), poll_timeout_until(deadline)) <= 0) {
      return false;  // the deadline, or a signal
    }
    if (watched[2].revents != 0) {
      in_.departures->posted().clear();  // taken in look_after_notes
    }
    if (!sessions_.empty()) {
      sessions_.on_polled(std::span(watched).subspan(kFixedPollFds), Clock::now());
    }
    return watched[0].revents != 0;
  }

  // Whatever held-back messages the ports' MIDI systems take now; and a warning for a port
  // that lost some, at most once a second.
  void release_held() {
    if (!holding_ && !losing_) {
      return;
    }
    holding_ = false;
    losing_ = false;
    const auto now = Clock::now();
    for (auto& [hash, entry] : routes_) {
      PortRoute& route = entry.port;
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

  // One message to a port's route, to play at `play_at_us` on a steady port (else at
  // once); what it cannot take now is held for it alone. Whether its time had passed.
  bool deliver_to(PortRoute& route, std::span<const std::uint8_t> message,
                  std::optional<std::uint64_t> play_at_us = std::nullopt) {
    bool late = false;
    Status sent =
        play_at_us ? route.deliver_at(message, *play_at_us, late) : route.deliver(message);
    if (!sent) {
      send_log(LogMessage::warning(
          fmt::format("MIDI send error on {}: {}", route.port().name, sent.error().text)));
    }
    if (route.holding()) {
      holding_ = true;
      losing_ = true;
    }
    return late;
  }

  // A message for a steady port: played one learned latency after its sender played it,
  // as is its monitor line's clock pulse for the tempo.
  // `arrived_us`: when the system queued the datagram (0: unknown, take now), so that a
  // dispatcher that came round to it late does not count as a slow network; how long it
  // took to come round still counts towards the margin, which must cover it.
  void play_steady(PortRoute& route, const PacketView& packet, std::uint64_t arrived_us,
                   Clock::time_point now) {
    // Both clocks at once: the play time on the system clock becomes one on the monotonic
    // clock, as the tempo tracker counts.
    const Clock::time_point here = Clock::now();
    const std::uint64_t here_us = wall_clock_us();
    const SteadySenders::Scheduled scheduled =
        in_.steady->schedule(packet.sender_id, packet.device_hash,
                             {.stamp_us = packet.timestamp_us,
                              .arrival_us = arrived_us != 0 ? arrived_us : here_us,
                              .handled_us = here_us},
                             route.room_period().count(), now);
    const auto from_now =
        std::chrono::microseconds(static_cast<std::int64_t>(scheduled.play_at_us - here_us));
    route.port().monitor.show("in", route.port().name, packet.payload, &route.tempo(),
                              here + from_now);
    const bool late = deliver_to(route, packet.payload, scheduled.play_at_us);
    in_.steady->played(scheduled, scheduled.late || late);
  }

  // Losses not yet told, when it is time to tell them again.
  void warn_of_losses(Clock::time_point now) const {
    for (std::string& line : in_.losses->take_due_warnings(now)) {
      send_log(LogMessage::warning(std::move(line)));
    }
  }

  void handle(const ReceivedView& received, Clock::time_point now) {
    const PacketView& packet = received.packet;
    switch (packet.device_hash) {
      case kPingDeviceHash:
        answer_ping(packet, received.source);
        break;
      case kPongDeviceHash:
        take_pong(packet, received.source, now);
        break;
      default:
        deliver(packet, received.source, received.arrival_us, now);
        break;
    }
  }

  void answer_ping(const PacketView& ping, sockaddr_in source) const {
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

  void take_pong(const PacketView& pong, const sockaddr_in& source, Clock::time_point now) {
    const bool answers_us =
        pong.payload.size() >= kPongIdSize &&
        std::equal(in_.instance_id.begin(), in_.instance_id.end(), pong.payload.begin());
    if (!answers_us) {
      return;
    }
    notes_guard_.on_peer_alive(source.sin_addr, now);
    PeerResponse response =
        PeerResponse::from_pong(pong.to_packet(), source, current_timestamp_us());
    if (in_.round_trips) {
      in_.round_trips->note(response, now);
    }
    auto waiting = in_.pong_sender->lock();
    if (waiting->has_value()) {
      (void)(*waiting)->send(std::move(response));
    }
  }

  void deliver(const PacketView& packet, const sockaddr_in& source, std::uint64_t arrived_us,
               Clock::time_point now) {
    const auto found = routes_.find(packet.device_hash);
    if (found == routes_.end() || !found->second.hears_lan) {
      return;  // a port this engine does not have, or does not receive on
    }
    PortRoute& route = found->second.port;
    const DeviceRxInfo& port = route.port();
    if (packet.sender_id == port.sender_id && !port.loopback) {
      return;  // the port's own packet, back through the multicast loop
    }
    const std::uint64_t lost =
        in_.losses->note_packet(packet.sender_id, packet.device_hash, packet.sequence,
                                found->second.loss_name, source, now);
    if (packet.sender_id != port.sender_id) {  // a port's own notes cannot be left behind
      notes_guard_.on_midi(packet.sender_id, packet.device_hash, source.sin_addr, packet.payload,
                           lost, now, *this);
    }
    if (route.steady()) {
      play_steady(route, packet, arrived_us, now);
    } else {
      port.monitor.show("in", port.name, packet.payload, &route.tempo());
      deliver_to(route, packet.payload);
    }
    // The port's own packets back from the LAN are what it sent: its participants had
    // those already, or never were to hear them.
    if (packet.sender_id != port.sender_id) {
      sessions_.from_lan(packet.device_hash, packet.payload, now);
    }
  }

  // PortSessions::LocalPlayer
  void play_locally(std::uint32_t device_hash, std::span<const std::uint8_t> message) override {
    if (const auto found = routes_.find(device_hash); found != routes_.end()) {
      deliver_to(found->second.port, message);
    }
  }

  // Senders gone from discovery, and silences that have lasted too long.
  void look_after_notes(Clock::time_point now) {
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
      deliver_to(found->second.port, message);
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
                                             found->second.port.port().name,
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

  DispatcherInputs in_;
  HangingNoteGuard notes_guard_;
  std::unordered_map<std::uint32_t, Route> routes_;  // by device hash
  PortSessions sessions_;
  std::vector<pollfd> watched_;  // the poll set: kFixedPollFds, then the sessions'
  // What the socket read last, and the next of its datagrams to handle; packets are
  // views into it.
  std::unique_ptr<ReceiveBatch> batch_;
  std::size_t next_in_batch_ = 0;
  std::optional<ReceivedPacket> scripted_;  // the same, from a test's script
  std::vector<std::uint8_t> scratch_;       // for releasing held messages
  bool holding_ = false;                    // some port holds messages back
  bool losing_ = false;                     // some port may have lost messages not yet told
  // How soon a port that holds messages back may take them: its MIDI system's cycle.
  std::chrono::microseconds room_period_ = std::chrono::milliseconds(1);
  Clock::time_point next_lost_warning_{};
};

}  // namespace

void run_receive_dispatcher(DispatcherInputs inputs) {
  const std::shared_ptr<StopSignal> stop = inputs.stop;
  Dispatcher(std::move(inputs)).run();
  // Every input is gone with the dispatcher: whoever waits for the end may go on.
  stop->mark_ended();
}

Status start_receive_dispatcher(DispatcherInputs inputs) {
  return start_detached_loop("quorvel-rx", run_receive_dispatcher, std::move(inputs));
}

}  // namespace quorvel
