/*
 * Moves MIDI between session participants, the LAN and a port's local source. A session reports to
 * its Port from inside on_polled or tick; the Port plays the message beside the session at once
 * and copies it to a queue, which both calls empty only after the sessions have returned. Messages
 * from the LAN go the other way, directly into the sessions by from_lan. Releases of held notes
 * take the same path as played notes, through NoteSink, which relies on state that release_notes
 * sets for the length of one call. None of this shared state is locked, so all calls must come
 * from one thread.
 */
#include "app/port_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/wall_clock.hpp"
#include "console_log/console_log.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/midi_packet.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Reason = HangingNoteGuard::Reason;

// Participants hold notes as long as they like: a silent one is dropped by its session's
// own time-out, which releases its notes, so the guard never asks after it.
constexpr HangingNoteGuard::Timing kParticipantNoteTiming{.quiet = std::chrono::hours(24)};
// A remote session that cannot be resolved or invited is tried again this often.
constexpr auto kRetryInterval = 5s;

std::string participant_text(const SessionParticipant& who) {
  return fmt::format("{} ({})", who.name, ipv4_text(who.address));
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

// Splits the invitations off the setup, because each needs retry state of its own. The loop leaves
// moved-from elements behind, so the setup's list is emptied and `invitees` is the one to use
// afterwards.
PortSessions::Port::Port(PortSessions& owner_in, std::size_t index_in, PortSessionSetup setup_in)
    : owner(owner_in), index(index_in), setup(std::move(setup_in)) {
  for (SessionInvitee& where : setup.invitees) {
    invitees.push_back(Invitee{.where = std::move(where)});
  }
  setup.invitees.clear();
}

PortSessions::PortSessions(std::vector<PortSessionSetup> sessions, LocalPlayer& player)
    : player_(player), notes_(kParticipantNoteTiming) {
  for (PortSessionSetup& setup : sessions) {
    // The size before the push is the new port's index, which later finds its poll descriptors and
    // its queued messages again. Ports live on the heap because they are handed out by reference
    // and are not copied when the vector grows.
    sessions_.push_back(std::make_unique<Port>(*this, sessions_.size(), std::move(setup)));
  }
  send_buffer_.reserve(kMaxDatagramSize);
}

PortSessions::~PortSessions() {
  for (const auto& port : sessions_) {
    port->setup.session.end();
  }
}

// `fds` must have room for fd_count() entries. Session i takes entries 2i (control) and 2i + 1
// (data), so session 1 has entries 2 and 3; on_polled counts on the same layout.
void PortSessions::fill_poll_fds(std::span<pollfd> fds) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const NetworkSession& session = sessions_[i]->setup.session;
    fds[2 * i] = {.fd = session.control_fd(), .events = POLLIN, .revents = 0};
    fds[2 * i + 1] = {.fd = session.data_fd(), .events = POLLIN, .revents = 0};
  }
}

void PortSessions::on_polled(std::span<const pollfd> fds, Clock::time_point now) {
  // Set before any session runs: the sink callbacks get no time of their own and on_midi reads it
  // from here.
  now_ = now;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    Port& port = *sessions_[i];
    for (std::size_t which = 2 * i; which < 2 * i + 2; ++which) {
      // Any event counts, not just POLLIN: poll also reports errors and hang-ups, which were not
      // asked for.
      if (fds[which].revents != 0) {
        port.setup.session.on_readable(fds[which].fd, now, port);
      }
    }
  }
  send_queued(now);
}

void PortSessions::tick(Clock::time_point now) {
  now_ = now;
  for (const auto& port : sessions_) {
    for (Invitee& invitee : port->invitees) {
      // A fresh invitee has the clock's epoch as its next attempt, so the first tick tries it.
      // While a lookup runs that time stays in the past, and so each tick asks for the answer.
      if (!invitee.invited && now >= invitee.next_attempt) {
        attempt(*port, invitee, now);
      }
    }
    port->setup.session.tick(now, *port);
  }
  notes_.tick(now, note_sink_);
  send_queued(now);
}

std::optional<PortSessions::Clock::time_point> PortSessions::next_due() const {
  std::optional<Clock::time_point> due;
  const auto take = [&](Clock::time_point when) { due = due ? std::min(*due, when) : when; };
  for (const auto& port : sessions_) {
    if (const auto when = port->setup.session.next_due()) {
      take(*when);
    }
    for (const Invitee& invitee : port->invitees) {
      if (!invitee.invited) {
        // A lookup is asked after at the retry interval's tenth.
        take(invitee.lookup ? now_ + kRetryInterval / 10 : invitee.next_attempt);
      }
    }
  }
  if (const auto when = notes_.next_due()) {
    take(*when);
  }
  return due;
}

void PortSessions::from_lan(std::uint32_t device_hash, std::span<const std::uint8_t> message,
                            Clock::time_point now) {
  for (const auto& port : sessions_) {
    if (port->setup.device_hash == device_hash && port->members > 0) {
      // No player is named, unlike in send_queued, since the message came from none of the
      // participants. A failed send is logged and the loop goes on.
      if (Status sent = port->setup.session.send(message, now); !sent) {
        send_log(LogMessage::warning(
            fmt::format("Session send error on {}: {}", port->setup.port_name, sent.error().text)));
      }
    }
  }
}

// --- Remote sessions to invite ----------------------------------------------------------

void PortSessions::attempt(Port& port, Invitee& invitee, Clock::time_point now) {
  const std::string& host = invitee.where.host;
  std::optional<in_addr> address;
  std::optional<Error> failure;
  // A dotted address needs no lookup and is invited in this same call.
  if (auto literal = parse_ipv4(host)) {
    address = *literal;
  } else if (!invitee.lookup) {
    auto started = HostLookup::start(host);
    if (started) {
      invitee.lookup.emplace(std::move(*started));
      return;  // asked after on the next ticks
    }
    failure = started.error();
  } else if (auto answer = invitee.lookup->answer()) {
    // Dropped whether it succeeded or not, so that a later attempt resolves the name afresh.
    // `answer` is a local value and is still read below.
    invitee.lookup.reset();
    if (*answer) {
      address = **answer;
    } else {
      failure = answer->error();
    }
  } else {
    return;  // still resolving
  }
  if (address) {
    if (Status invited = port.setup.session.invite(*address, invitee.where.port, now); !invited) {
      failure = invited.error();
    } else {
      invitee.invited = true;  // the session asks again by itself from now on
      return;
    }
  }
  // Reached only with `failure` set, by the lookup or by the invitation. The flag is not cleared
  // again, so an invitee warns once, however many attempts fail.
  if (!invitee.failing) {
    send_log(LogMessage::warning(
        fmt::format("Session {} cannot invite {}:{}: {}; trying again every 5 s",
                    port.setup.session.name(), host, invitee.where.port, failure->text)));
  }
  invitee.failing = true;
  invitee.next_attempt = now + kRetryInterval;
}

// --- What the sessions tell ------------------------------------------------------------

void PortSessions::Port::on_joined(const SessionParticipant& who) {
  ++members;
  send_log(LogMessage::plain(fmt::format("Session participant joined {}: {}", setup.session.name(),
                                         participant_text(who))));
}

// Runs inside the session's own call, which is why the other participants' copies are queued here
// and not sent.
void PortSessions::Port::on_midi(const SessionParticipant& from,
                                 std::span<const std::uint8_t> message) {
  owner.notes_.on_midi(guard_key(*this, from.id), setup.device_hash, from.address, message, 0,
                       owner.now_, owner.note_sink_);
  setup.monitor.show("in", setup.port_name, message, &tempo);
  owner.play_beside_session(*this, message);
  owner.queue_for_others(*this, from.id, message);
}

void PortSessions::Port::on_packets_lost(const SessionParticipant& from, std::uint64_t /*count*/) {
  owner.release_notes(*this, from, Reason::kPacketsLost);
}

void PortSessions::Port::on_left(const SessionParticipant& who, LeaveReason why) {
  // Stops at zero, since an unsigned count would wrap to a huge number and from_lan would take the
  // session for occupied.
  members = members > 0 ? members - 1 : 0;
  owner.release_notes(*this, who, Reason::kSenderGone);
  if (why == LeaveReason::kTimedOut) {
    send_log(LogMessage::warning(
        fmt::format("Session participant dropped from {}: {}: nothing heard from it for too long",
                    setup.session.name(), participant_text(who))));
  } else {
    send_log(LogMessage::plain(fmt::format("Session participant left {}: {}", setup.session.name(),
                                           participant_text(who))));
  }
}

// --- Where a participant's MIDI goes ---------------------------------------------------

void PortSessions::play_beside_session(Port& port, std::span<const std::uint8_t> message) {
  const PortSessionSetup& setup = port.setup;
  if (setup.transport) {
    // One buffer serves all ports, as each packet is sent before the next is built. A failed send
    // is logged and does not keep the message from the local source.
    if (Status sent = setup.transport->send_midi_buffered(setup.port_name, message, send_buffer_,
                                                          wall_clock_us());
        !sent) {
      send_log(LogMessage::warning(
          fmt::format("UDP send error on {}: {}", setup.port_name, sent.error().text)));
    }
  }
  if (setup.plays_locally) {
    player_.play_locally(setup.device_hash, message);
  }
}

void PortSessions::queue_for_others(const Port& port, std::uint64_t player,
                                    std::span<const std::uint8_t> message) {
  if (port.members < 2) {
    return;  // nobody else to hear it
  }
  // Records an offset, not a pointer, because the byte vector may move as it grows. Messages of 3
  // and 2 bytes queued in turn get offsets 0 and 3.
  queued_.push_back(Queued{.port = port.index,
                           .player = player,
                           .offset = queued_bytes_.size(),
                           .size = message.size()});
  queued_bytes_.insert(queued_bytes_.end(), message.begin(), message.end());
}

void PortSessions::send_queued(Clock::time_point now) {
  for (const Queued& queued : queued_) {
    Port& port = *sessions_[queued.port];
    const std::span<const std::uint8_t> message(queued_bytes_.data() + queued.offset, queued.size);
    // The player's id goes along so that the session can leave it out. `message` points into the
    // queue's bytes, so nothing may be queued while this loop runs.
    if (Status sent = port.setup.session.send(message, now, queued.player); !sent) {
      send_log(LogMessage::warning(
          fmt::format("Session send error on {}: {}", port.setup.port_name, sent.error().text)));
    }
  }
  queued_.clear();
  queued_bytes_.clear();
}

// --- Held notes ------------------------------------------------------------------------

Uuid PortSessions::guard_key(const Port& port, std::uint64_t participant) {
  // The sessions' guard is their own: a key needs only to tell their participants apart.
  Uuid key{};
  // The port's index fills the first 8 bytes and the participant's id the next 8, so equal ids in
  // two sessions still give different keys.
  const std::uint64_t session = port.index;
  std::memcpy(key.data(), &session, sizeof session);
  std::memcpy(key.data() + sizeof session, &participant, sizeof participant);
  return key;
}

void PortSessions::release_notes(Port& port, const SessionParticipant& who, Reason why) {
  // NoteSink's callbacks carry no participant, so it is left here for them. Both pointers are
  // cleared afterwards: `who` is only borrowed from the caller, and a null port makes NoteSink
  // ignore what the guard emits from tick.
  releasing_port_ = &port;
  releasing_ = &who;
  notes_.release_sender(guard_key(port, who.id), port.setup.device_hash, why, note_sink_);
  releasing_port_ = nullptr;
  releasing_ = nullptr;
}

void PortSessions::NoteSink::emit(std::uint32_t /*device_hash*/,
                                  std::span<const std::uint8_t> message) {
  if (owner_.releasing_port_ == nullptr) {
    return;  // only releases of one participant's notes are made here
  }
  owner_.play_beside_session(*owner_.releasing_port_, message);
  owner_.queue_for_others(*owner_.releasing_port_, owner_.releasing_->id, message);
}

void PortSessions::NoteSink::released(std::uint32_t /*device_hash*/,
                                      const in_addr& /*sender_address*/,
                                      midi_format::HeldNotes::Released what, Reason why) {
  if (owner_.releasing_port_ == nullptr) {
    return;
  }
  // Two notes and one pedal read "2 held notes and 1 sustain pedal"; a pedal alone reads "1
  // sustain pedal", without the "and".
  std::string held = what.notes > 0 ? counted(what.notes, "held note", "held notes") : "";
  if (what.pedals > 0) {
    held += (held.empty() ? "" : " and ") + counted(what.pedals, "sustain pedal", "sustain pedals");
  }
  send_log(LogMessage::warning(fmt::format(
      "Released {} on {} from session participant {}: {}", held,
      owner_.releasing_port_->setup.port_name, participant_text(*owner_.releasing_),
      why == Reason::kPacketsLost ? "packets from it were lost" : "it left the session")));
}

}  // namespace quorvel
