/*
 * Runs one host's side of an RTP MIDI session over a control and a data UDP socket. on_readable()
 * sorts datagrams into session messages, which move participants and invitations through joining,
 * clock synchronisation and leaving, and RTP packets, whose MIDI goes to the sink. Participants
 * live in a table of reusable slots, and an invitation and its participant refer to each other by
 * index, so both sides of that link must change together. Retries, timeouts, clock
 * synchronisations and feedback happen in tick(), which the caller runs by the time next_due()
 * gives. Most state changes only set report_stale_, and tick() publishes them later. After end()
 * the session stays closed.
 */
#include "session/network_session.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.hpp"
#include "base/machine.hpp"
#include "base/text.hpp"
#include "session/rtp_midi_packet.hpp"

namespace quorvel {
namespace {

using Command = SessionExchange::Command;

// The session's clock on the wire: 100 microsecond units.
using WireTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000>>;
constexpr auto kWireTick = std::chrono::microseconds(100);
// A clock synchronisation whose round trip took longer is not believed.
constexpr std::uint64_t kMaxRoundTrip = std::uint64_t{10} * 10'000;
// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagramSize = 65'507;
// Datagrams read from one socket per on_readable(); the rest waits for the next poll.
constexpr int kReadsPerCall = 64;
// Sequence steps of half the number space or more are packets older than the last.
constexpr std::uint16_t kOldSequenceStep = 0x8000;

// Whole units only, the rest is cut off: 1.23456 s after the clock's epoch gives 12345. The epoch
// is this host's own, so a value means something only when compared with others of the same clock.
std::uint64_t wire_clock(NetworkSession::Clock::time_point now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<WireTicks>(now.time_since_epoch()).count());
}

// The first four bytes of a version 4 UUID hold none of its fixed version or variant bits, so all
// 32 bits of the value are random.
std::uint32_t random_u32() {
  const Uuid bytes = new_uuid_v4();
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Ports are in host order everywhere except inside a sockaddr_in; this and endpoint_at() are where
// they are converted.
std::uint16_t port_of(const sockaddr_in& endpoint) { return ntohs(endpoint.sin_port); }

sockaddr_in endpoint_at(const in_addr& address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr = address;
  endpoint.sin_port = htons(port);
  return endpoint;
}

std::string address_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Half a round trip of `units` on the wire clock.
std::chrono::microseconds half_of(std::uint64_t units) {
  // Multiplies before halving, so an odd count keeps its half unit: 3 units give 150 microseconds,
  // not 100.
  return std::chrono::microseconds(static_cast<std::int64_t>(units) * kWireTick.count() / 2);
}

// The system's arrival stamp of a datagram read by recvmsg() (SO_TIMESTAMPNS), if any.
std::optional<std::chrono::system_clock::time_point> arrival_stamp(msghdr& header) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      // Copied out because the control data need not be aligned for a timespec.
      std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
  }
  return std::nullopt;
}

}  // namespace

// Every failure returns before a NetworkSession exists, so a session that could not be opened has
// no destructor run that would announce its end.
Result<NetworkSession> NetworkSession::open(Options options) {
  auto sockets = open_session_sockets(options.address, options.control_port);
  if (!sockets) {
    return sockets.error();
  }
  if (options.arrival_stamps) {
    const int on = 1;
    for (const UniqueFd* socket : {&sockets->control, &sockets->data}) {
      if (::setsockopt(socket->get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return Error{"cannot stamp the session's arrivals: " + errno_text(errno)};
      }
    }
  }
  return NetworkSession(std::move(options), std::move(*sockets));
}

// writer_ is built from ssrc_, and members are initialised in the order of their declaration, so
// ssrc_ must stay declared before writer_. The first snapshot is published here so that the report
// has content before the first tick().
NetworkSession::NetworkSession(Options options, SessionSockets sockets)
    : options_(std::move(options)),
      sockets_(std::move(sockets)),
      ssrc_(options_.ssrc.value_or(random_u32())),
      report_(std::make_shared<SessionReport>()),
      writer_(ssrc_, static_cast<std::uint16_t>(random_u32()), kMaxPacketSize),
      datagram_(kMaxDatagramSize),
      participants_(kMaxParticipants) {
  packet_.reserve(kMaxWholeSysexPacket);
  empty_packet_.reserve(kRtpHeaderSize + 1);
  // invite() refuses more than kMaxInvitations, so adding one never moves those already stored.
  invitations_.reserve(kMaxInvitations);
  report_->publish(snapshot());
}

NetworkSession::~NetworkSession() {
  // Without a valid control socket there is nothing to send the goodbyes through, so end() is left
  // out.
  if (sockets_.control.valid()) {
    end();
  }
}

// --- Reading ---------------------------------------------------------------------------

void NetworkSession::on_readable(int fd, Clock::time_point now, SessionSink& sink) {
  if (fd != control_fd() && fd != data_fd()) {
    return;
  }
  // The limit keeps a flood on one socket from holding up the caller's other work. An interrupted
  // read counts as one of the rounds too.
  for (int read = 0; read < kReadsPerCall; ++read) {
    // Set up anew for each datagram, because recvmsg() overwrites the name and control lengths in
    // the header with what it received.
    sockaddr_in from{};
    iovec buffer{.iov_base = datagram_.data(), .iov_len = datagram_.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &buffer;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t size = ::recvmsg(fd, &header, 0);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nothing more waits (or an error the next poll shows again)
    }
    // After end() the waiting datagrams are still read, so that the socket does not stay readable,
    // but they are dropped without being counted in ignored_.
    if (ended_ || from.sin_family != AF_INET) {
      continue;
    }
    arrival_ = options_.arrival_stamps ? arrival_stamp(header) : std::nullopt;
    const std::span<const std::uint8_t> datagram(datagram_.data(), static_cast<std::size_t>(size));
    // Session messages are accepted on both sockets, since invitations and clock synchronisation
    // use the data port as well. Anything without the signature can only be RTP, and that belongs
    // on the data port.
    if (has_session_signature(datagram)) {
      on_session_message(fd, from, datagram, now, sink);
    } else if (fd == data_fd()) {
      on_rtp(from, datagram, now, sink);
    } else {
      ++ignored_;
    }
  }
  // The stamp belongs to the datagram being handled, so none is left over once the loop is done.
  arrival_.reset();
}

void NetworkSession::on_session_message(int fd, const sockaddr_in& from,
                                        std::span<const std::uint8_t> datagram,
                                        Clock::time_point now, SessionSink& sink) {
  auto message = parse_session_message(datagram);
  if (!message) {
    ++ignored_;
    return;
  }
  if (const auto* exchange = std::get_if<SessionExchange>(&*message)) {
    switch (exchange->command) {
      case Command::kInvitation:
        on_invitation(fd, from, *exchange, now, sink);
        return;
      case Command::kAccept:
        on_accept(fd, from, *exchange, now, sink);
        return;
      case Command::kRefusal:
        on_refusal(from, *exchange);
        return;
      case Command::kEnd:
        on_end(from, *exchange, now, sink);
        return;
    }
  }
  if (const auto* sync = std::get_if<ClockSync>(&*message)) {
    on_clock_sync(fd, from, *sync, now);
  } else if (const auto* feedback = std::get_if<ReceiverFeedback>(&*message)) {
    on_feedback(from, *feedback, now);
  }
}

void NetworkSession::on_invitation(int fd, const sockaddr_in& from,
                                   const SessionExchange& invitation, Clock::time_point now,
                                   SessionSink& sink) {
  // An invitation with this session's own SSRC is refused because participants are told apart by
  // SSRC and address, and packets from it would look like this side's own.
  if (invitation.version != kSessionProtocolVersion || !allowed(from.sin_addr) ||
      invitation.ssrc == ssrc_) {
    reply(fd, from, Command::kRefusal, invitation.initiator_token);
    return;
  }
  // The lookup ignores the port, which is how the data port's invitation finds the slot that the
  // control port's invitation made.
  std::size_t slot = find(invitation.ssrc, from.sin_addr);
  if (fd == control_fd()) {
    if (slot == kNone) {
      slot = free_slot_index();
      if (slot == kNone) {
        reply(fd, from, Command::kRefusal, invitation.initiator_token);
        return;
      }
      Participant& fresh = participants_[slot];
      // The slot is taken but joined stays false until the data port's invitation arrives.
      // tick_participant() frees it if that takes longer than join_timeout, counted from since.
      fresh.in_use = true;
      fresh.id = next_id_++;
      fresh.ssrc = invitation.ssrc;
      fresh.name = printable_line(invitation.name);
      fresh.since = now;
    } else if (participants_[slot].token != invitation.initiator_token) {
      // Invited anew (a restart of its side): its stream starts again.
      participants_[slot].heard_stream = false;
      // complete_join() creates the assembler, so a participant that is only half-way has none to
      // abandon.
      if (participants_[slot].sysex) {
        participants_[slot].sysex->abandon();
      }
    }
    Participant& participant = participants_[slot];
    // An invitation repeated with the same token, for example because the accept was lost, changes
    // nothing but the endpoint and last_heard and is accepted again.
    participant.token = invitation.initiator_token;
    participant.control = from;
    participant.last_heard = now;
    reply(fd, from, Command::kAccept, invitation.initiator_token);
    return;
  }
  // The data port: only after the control port's invitation was accepted.
  if (slot == kNone) {
    reply(fd, from, Command::kRefusal, invitation.initiator_token);
    return;
  }
  Participant& participant = participants_[slot];
  participant.data = from;
  participant.last_heard = now;
  reply(fd, from, Command::kAccept, invitation.initiator_token);
  // A repeated data port invitation is answered above but must not report the same participant to
  // the sink twice.
  if (!participant.joined) {
    complete_join(slot, now, sink);
  }
}

void NetworkSession::on_accept(int fd, const sockaddr_in& from, const SessionExchange& accept,
                               Clock::time_point now, SessionSink& sink) {
  const bool on_control = fd == control_fd();
  // On the control port the answer must come from the very port that was invited. On the data port
  // only token and address are compared, because the port it comes from is what becomes the
  // participant's data endpoint. An answer to an earlier attempt fails on the token, as attempt()
  // draws a new one each time.
  const auto invitation =
      std::find_if(invitations_.begin(), invitations_.end(), [&](const Invitation& candidate) {
        return candidate.token == accept.initiator_token &&
               candidate.control.sin_addr.s_addr == from.sin_addr.s_addr &&
               (on_control ? candidate.step == Invitation::Step::kControl &&
                                 candidate.control.sin_port == from.sin_port
                           : candidate.step == Invitation::Step::kData);
      });
  if (invitation == invitations_.end()) {
    ++ignored_;
    return;
  }
  const auto index = static_cast<std::size_t>(invitation - invitations_.begin());
  // An invitation at step kData has a valid participant index, as the control port's accept sets
  // it before invite_data_port() changes the step.
  if (!on_control) {
    Participant& participant = participants_[invitation->participant];
    participant.data = from;
    participant.last_heard = now;
    complete_join(invitation->participant, now, sink);
    return;
  }
  // Already a participant, or half-way, through its own invitation: one membership is
  // enough, led by this side's invitation from now on.
  std::size_t slot = find(accept.ssrc, from.sin_addr);
  if (slot != kNone) {
    Participant& participant = participants_[slot];
    participant.invitation = index;
    invitation->participant = slot;
    // Both ports are already known from its own invitation, so the data port is not invited again.
    // Having an invitation makes sync_due() follow next_sync alone, and setting that to now starts
    // a clock synchronisation at the next tick().
    if (participant.joined) {
      invitation->step = Invitation::Step::kJoined;
      participant.next_sync = now;
      report_stale_ = true;
      return;
    }
    // The data port is taken to be the one after the control port, so 5004 leads to 5005. This
    // holds until the accept on the data port arrives, whose sender address then replaces it.
    participant.data = endpoint_at(from.sin_addr, static_cast<std::uint16_t>(port_of(from) + 1));
    invite_data_port(*invitation, participant.data);
    return;
  }
  slot = free_slot_index();
  // The other side has accepted and counts this one as a participant, so it is told that this is
  // over. next_attempt stays as it was, and tick() tries again when it comes.
  if (slot == kNone) {
    reply(fd, from, Command::kEnd, accept.initiator_token);
    invitation->step = Invitation::Step::kWaiting;
    return;
  }
  Participant& participant = participants_[slot];
  participant.in_use = true;
  participant.id = next_id_++;
  participant.ssrc = accept.ssrc;
  participant.token = accept.initiator_token;
  participant.name = printable_line(accept.name);
  participant.control = from;
  participant.data = endpoint_at(from.sin_addr, static_cast<std::uint16_t>(port_of(from) + 1));
  participant.invitation = index;
  participant.since = now;
  participant.last_heard = now;
  invitation->participant = slot;
  invite_data_port(*invitation, participant.data);
}

void NetworkSession::on_refusal(const sockaddr_in& from, const SessionExchange& refusal) {
  for (Invitation& invitation : invitations_) {
    // Only an invitation still waiting for an answer can be refused. A refusal that comes after
    // joining is counted as ignored.
    const bool asking =
        invitation.step == Invitation::Step::kControl || invitation.step == Invitation::Step::kData;
    if (asking && invitation.token == refusal.initiator_token &&
        invitation.control.sin_addr.s_addr == from.sin_addr.s_addr) {
      // The half-way participant was never reported as joined, so its slot is freed directly and
      // the sink hears nothing.
      if (invitation.step == Invitation::Step::kData) {
        free_slot(invitation.participant);
      }
      // A refusal does not remove the invitation. tick() repeats it at the next_attempt set when
      // it was last sent, and until then the snapshot shows it as refused.
      invitation.step = Invitation::Step::kWaiting;
      invitation.refused = true;
      report_stale_ = true;
      return;
    }
  }
  ++ignored_;
}

void NetworkSession::on_end(const sockaddr_in& from, const SessionExchange& end,
                            Clock::time_point now, SessionSink& sink) {
  const std::size_t slot = find(end.ssrc, from.sin_addr);
  if (slot == kNone) {
    ++ignored_;
    return;
  }
  // Also used for a participant that is only half-way; leave() tells the sink only about those
  // that had joined.
  leave(slot, SessionSink::LeaveReason::kEnded, now, sink);
}

void NetworkSession::on_clock_sync(int fd, const sockaddr_in& from, const ClockSync& sync,
                                   Clock::time_point now) {
  Participant* participant = find_joined(sync.ssrc, from.sin_addr);
  if (participant == nullptr) {
    ++ignored_;
    return;
  }
  participant->last_heard = now;
  const auto& stamps = sync.timestamps;
  // The exchange has three messages: the initiator sends its time with count 0, the other side
  // answers with count 1 and its own time, and the initiator closes with count 2. Each side then
  // works out the latency from two stamps of the initiator's clock, so the two hosts' clocks need
  // not agree.
  switch (sync.count) {
    case 0: {
      const std::uint64_t answered = wire_clock(now);
      // Remembered so that the closing message can be matched to this answer. A newer count 0
      // message replaces it, and the closing message of the older exchange is then passed over.
      participant->sync_answered = answered;
      send_message(fd, from,
                   ClockSync{.ssrc = ssrc_, .count = 1, .timestamps = {stamps[0], answered, 0}});
      return;
    }
    case 1: {
      // An empty sync_started differs from any stamp, so an answer that comes twice is used once
      // only.
      if (participant->sync_started != stamps[0]) {
        return;  // the answer to an earlier one, or to none
      }
      participant->sync_started.reset();
      const std::uint64_t closed = wire_clock(now);
      send_message(
          fd, from,
          ClockSync{.ssrc = ssrc_, .count = 2, .timestamps = {stamps[0], stamps[1], closed}});
      // The comparison comes first because the difference is unsigned and would wrap to a huge
      // value. With stamps 5000 and 5040 the round trip is 40 units, or 4 ms, and the latency 2
      // ms. Above 100,000 units, which is 10 s, the old latency stays.
      if (closed >= stamps[0] && closed - stamps[0] <= kMaxRoundTrip) {
        participant->latency = half_of(closed - stamps[0]);
        report_stale_ = true;
      }
      return;
    }
    default: {
      // The closing message must carry the stamp this side answered with. Clearing it below lets
      // each answer be closed once.
      if (participant->sync_answered != stamps[1]) {
        return;
      }
      participant->sync_answered.reset();
      // Both stamps are of the initiator's clock.
      if (stamps[2] >= stamps[0] && stamps[2] - stamps[0] <= kMaxRoundTrip) {
        participant->latency = half_of(stamps[2] - stamps[0]);
        report_stale_ = true;
      }
      return;
    }
  }
}

void NetworkSession::on_feedback(const sockaddr_in& from, const ReceiverFeedback& feedback,
                                 Clock::time_point now) {
  Participant* participant = find_joined(feedback.ssrc, from.sin_addr);
  if (participant == nullptr) {
    ++ignored_;
    return;
  }
  participant->last_heard = now;
  // Kept for the snapshot only; send() does not look at it and repeats nothing.
  participant->acknowledged = feedback.sequence;
  report_stale_ = true;
}

void NetworkSession::on_rtp(const sockaddr_in& from, std::span<const std::uint8_t> datagram,
                            Clock::time_point now, SessionSink& sink) {
  const auto packet = RtpMidiPacket::parse(datagram);
  // A packet that cannot be parsed and one from a sender that has not joined end the same way, as
  // ignored.
  Participant* participant = packet ? find_joined(packet->rtp().ssrc, from.sin_addr) : nullptr;
  if (participant == nullptr) {
    ++ignored_;
    return;
  }
  // Counted before the sequence check, so duplicates and late packets also show that the
  // participant is alive and add to received.
  participant->last_heard = now;
  ++participant->received;
  report_stale_ = true;
  const SessionParticipant who = view(*participant);
  const std::uint16_t sequence = packet->rtp().sequence;
  if (participant->heard_stream) {
    // The subtraction is modulo 65536, so it works across the wrap: after 65535, sequence 2 gives
    // step 3, which means two packets are missing. After 10, sequence 9 gives 65535 and is taken
    // as old.
    const auto step = static_cast<std::uint16_t>(sequence - participant->last_sequence);
    if (step == 0 || step >= kOldSequenceStep) {
      return;  // a duplicate, or overtaken by a later packet: its moment has passed
    }
    if (step > 1) {
      const std::uint64_t missing = step - 1U;
      // A packet that was only late stays counted as lost, because it is dropped when it does
      // arrive.
      participant->lost += missing;
      // The missing packets may have held segments of the message being put together, so what was
      // collected so far must not be joined to what follows.
      participant->sysex->abandon();
      sink.on_packets_lost(who, missing);
    }
  }
  participant->heard_stream = true;
  participant->last_sequence = sequence;
  // Only marks that feedback is owed. tick_participant() sends it, so a burst of packets leads to
  // one message with the latest sequence.
  participant->feedback_due = true;
  SysexAssembler& sysex = *participant->sysex;
  packet->for_each_command([&](const RtpMidiCommand& command) {
    if (command.kind == RtpMidiCommand::Kind::kMessage) {
      sink.on_midi(who, command.bytes);
      return;
    }
    // Segments are gathered over as many packets as they take, and the message is not empty only
    // at the step that completes it.
    const SysexAssembler::Step assembled = sysex.add(command.bytes);
    if (!assembled.message.empty()) {
      sink.on_midi(who, assembled.message);
    }
  });
}

// --- Joining and leaving ---------------------------------------------------------------

void NetworkSession::attempt(Invitation& invitation, Clock::time_point now) {
  // A new token for each attempt makes late answers to an earlier one match nothing.
  invitation.token = random_u32();
  invitation.step = Invitation::Step::kControl;
  invitation.refused = false;
  // This one deadline covers both the control and the data step; invite_data_port() does not
  // extend it.
  invitation.next_attempt = now + options_.timing.invitation_retry;
  send_invitation(control_fd(), invitation.control, invitation.token);
}

void NetworkSession::invite_data_port(Invitation& invitation, const sockaddr_in& to) {
  invitation.step = Invitation::Step::kData;
  send_invitation(data_fd(), to, invitation.token);
}

void NetworkSession::complete_join(std::size_t slot, Clock::time_point now, SessionSink& sink) {
  Participant& participant = participants_[slot];
  // find_joined() lets a participant's RTP through from here on, and on_rtp() uses the assembler
  // without checking for it, so joined and sysex have to be set together.
  participant.joined = true;
  participant.next_feedback = now;
  participant.sysex.emplace(options_.sysex_limit);
  if (participant.invitation) {
    Invitation& invitation = invitations_[*participant.invitation];
    invitation.step = Invitation::Step::kJoined;
    invitation.refused = false;
    // The inviting side starts the clock synchronisation, and does so at the next tick().
    participant.next_sync = now;
  }
  report_stale_ = true;
  sink.on_joined(view(participant));
}

void NetworkSession::leave(std::size_t slot, SessionSink::LeaveReason why, Clock::time_point now,
                           SessionSink& sink) {
  Participant& participant = participants_[slot];
  // The sink is told first, because the view is built from the slot that free_slot() empties
  // below. The invitation's index has to be read before that as well.
  if (participant.joined) {
    sink.on_left(view(participant), why);
  }
  if (participant.invitation) {
    Invitation& invitation = invitations_[*participant.invitation];
    // An invited participant that leaves is invited again after a full invitation_retry, whether
    // it ended the session itself or timed out.
    invitation.step = Invitation::Step::kWaiting;
    invitation.next_attempt = now + options_.timing.invitation_retry;
  }
  free_slot(slot);
}

void NetworkSession::free_slot(std::size_t slot) {
  // Replacing the whole value resets the flags, counters and assembler together. An invitation
  // that points at this slot is not touched, so the caller must move it out of kData or kJoined.
  participants_[slot] = Participant{};
  report_stale_ = true;
}

// Sends the first invitation at once and reports only problems with the request itself. A datagram
// that cannot be sent is counted in send_failures_, and tick() repeats the invitation.
Status NetworkSession::invite(const in_addr& address, std::uint16_t control_port,
                              Clock::time_point now) {
  const sockaddr_in target = endpoint_at(address, control_port);
  const std::string where = address_text(address) + ":" + std::to_string(control_port);
  if (ended_) {
    return Error{"the session has ended; not inviting " + where};
  }
  if (invitations_.size() >= kMaxInvitations) {
    return Error{"a session invites at most " + std::to_string(kMaxInvitations) +
                 " others; not inviting " + where};
  }
  if (std::any_of(invitations_.begin(), invitations_.end(),
                  [&](const Invitation& other) { return same_endpoint(other.control, target); })) {
    return Error{where + " is invited already"};
  }
  invitations_.push_back(Invitation{.control = target});
  attempt(invitations_.back(), now);
  report_stale_ = true;
  return {};
}

void NetworkSession::end() {
  if (ended_) {
    return;
  }
  for (const Participant& participant : participants_) {
    // Includes half-way participants, because their side has already had an accept from this one
    // or has sent its own.
    if (participant.in_use) {
      reply(control_fd(), participant.control, Command::kEnd, participant.token);
    }
  }
  for (const Invitation& invitation : invitations_) {
    // Invitations at the data step have a participant and were covered by the loop above. Those
    // that wait for their next attempt have nothing open to end.
    if (invitation.step == Invitation::Step::kControl) {
      reply(control_fd(), invitation.control, Command::kEnd, invitation.token);
    }
  }
  std::fill(participants_.begin(), participants_.end(), Participant{});
  invitations_.clear();
  ended_ = true;
  // Published directly, since tick() does nothing once the session has ended.
  report_->publish(snapshot());
  report_stale_ = false;
}

// --- Time ------------------------------------------------------------------------------

void NetworkSession::tick(Clock::time_point now, SessionSink& sink) {
  if (ended_) {
    return;
  }
  for (Invitation& invitation : invitations_) {
    // A waiting invitation and one whose answer is overdue are treated alike: when next_attempt
    // has come, it starts over from the control port.
    if (invitation.step == Invitation::Step::kJoined || now < invitation.next_attempt) {
      continue;
    }
    if (invitation.step == Invitation::Step::kData) {
      // The other side accepted on the control port but the data port never got through. It is
      // told before free_slot() empties the slot that half_way refers to.
      const Participant& half_way = participants_[invitation.participant];
      reply(control_fd(), half_way.control, Command::kEnd, half_way.token);
      free_slot(invitation.participant);
    }
    attempt(invitation, now);
  }
  for (std::size_t slot = 0; slot < participants_.size(); ++slot) {
    if (participants_[slot].in_use) {
      tick_participant(slot, now, sink);
    }
  }
  // Changes within report_interval are gathered into one snapshot. ignored_ and send_failures_ do
  // not set report_stale_, so new counts appear with the next snapshot published for another
  // reason.
  if (report_stale_ && now >= next_report_) {
    report_->publish(snapshot());
    report_stale_ = false;
    next_report_ = now + options_.timing.report_interval;
  }
}

void NetworkSession::tick_participant(std::size_t slot, Clock::time_point now, SessionSink& sink) {
  Participant& participant = participants_[slot];
  const Timing& timing = options_.timing;
  if (!participant.joined) {
    // Half-way through its own invitation; ours are repeated by their invitation.
    if (!participant.invitation && now - participant.since >= timing.join_timeout) {
      free_slot(slot);
    }
    return;
  }
  // Checked before anything is sent, and followed by a return, because leave() empties the slot
  // that participant refers to.
  if (now - participant.last_heard >= timing.silence_timeout) {
    reply(control_fd(), participant.control, Command::kEnd, participant.token);
    leave(slot, SessionSink::LeaveReason::kTimedOut, now, sink);
    return;
  }
  if (now >= sync_due(participant)) {
    const std::uint64_t started = wire_clock(now);
    // Replaces the stamp of a synchronisation that got no answer, so a late answer to that one is
    // passed over in on_clock_sync().
    participant.sync_started = started;
    ++participant.syncs_started;
    // Synchronisations run closer together just after joining, so that a latency is known soon.
    // The counter is already raised here: were first_syncs 6, the first five would be followed by
    // the short interval and the sixth by the long one.
    const bool early = participant.invitation && participant.syncs_started < timing.first_syncs;
    participant.next_sync = now + (early ? timing.first_sync_interval : timing.sync_interval);
    send_message(data_fd(), participant.data,
                 ClockSync{.ssrc = ssrc_, .count = 0, .timestamps = {started, 0, 0}});
  }
  // At most one feedback message goes out per feedback_interval, and none while no new packet has
  // come in.
  if (participant.feedback_due && now >= participant.next_feedback) {
    participant.feedback_due = false;
    participant.next_feedback = now + timing.feedback_interval;
    send_message(control_fd(), participant.control,
                 ReceiverFeedback{.ssrc = ssrc_, .sequence = participant.last_sequence});
  }
}

NetworkSession::Clock::time_point NetworkSession::sync_due(const Participant& participant) const {
  if (participant.invitation) {
    return participant.next_sync;
  }
  // A participant that invited this side is expected to start the synchronisations itself, so this
  // side steps in only after hearing nothing for a whole sync_interval. With an interval of 10 s,
  // last heard at 100 s and next_sync at 95 s, it is due at 110 s.
  return std::max(participant.next_sync, participant.last_heard + options_.timing.sync_interval);
}

// Gives the earliest time at which tick() has work, which may already have passed. Its conditions
// must mirror those in tick() and tick_participant(): a deadline left out here would be slept
// through, and one that tick() does not act on would wake the caller again and again.
std::optional<NetworkSession::Clock::time_point> NetworkSession::next_due() const {
  if (ended_) {
    return std::nullopt;
  }
  std::optional<Clock::time_point> due;
  const auto consider = [&due](Clock::time_point when) {
    if (!due || when < *due) {
      due = when;
    }
  };
  for (const Invitation& invitation : invitations_) {
    if (invitation.step != Invitation::Step::kJoined) {
      consider(invitation.next_attempt);
    }
  }
  const Timing& timing = options_.timing;
  for (const Participant& participant : participants_) {
    if (!participant.in_use) {
      continue;
    }
    if (!participant.joined) {
      // A half-way participant with an invitation has no deadline of its own, as the invitation's
      // next_attempt above covers it.
      if (!participant.invitation) {
        consider(participant.since + timing.join_timeout);
      }
      continue;
    }
    consider(participant.last_heard + timing.silence_timeout);
    consider(sync_due(participant));
    if (participant.feedback_due) {
      consider(participant.next_feedback);
    }
  }
  if (report_stale_) {
    consider(next_report_);
  }
  return due;
}

// --- Sending ---------------------------------------------------------------------------

Status NetworkSession::send(std::span<const std::uint8_t> message, Clock::time_point now,
                            std::optional<std::uint64_t> except) {
  // With nobody to send to, this is a success, and writer_ is left untouched.
  if (ended_ || std::none_of(participants_.begin(), participants_.end(),
                             [](const Participant& participant) { return participant.joined; })) {
    return {};
  }
  const TimedMidi timed{.bytes = message, .delta_time = 0};
  // The list's own length field bounds a System Exclusive message sent whole.
  const bool whole_sysex = !message.empty() && message.front() == 0xF0 &&
                           message.size() + kRtpHeaderSize + 2 <= kMaxWholeSysexPacket;
  // The larger limit is for this message alone and is taken back after the loop. A System
  // Exclusive message too long for it is split over several packets of the normal size.
  writer_.set_max_packet_size(whole_sysex ? kMaxWholeSysexPacket : kMaxPacketSize);
  // The RTP timestamp is the low 32 bits of the wire clock, which wrap after 2^32 units of 100
  // microseconds, a little under five days.
  writer_.begin(static_cast<std::uint32_t>(wire_clock(now)), std::span(&timed, 1));
  const Participant* refused_by = nullptr;
  int error = 0;
  while (!writer_.finished()) {
    writer_.write_next(packet_);
    // The participant left out still gets a packet with the same sequence number. If it got none,
    // it would see a gap at the next packet and count a loss.
    if (except) {
      // Its header, marker clear, and a command section of no commands.
      empty_packet_.assign(packet_.begin(), packet_.begin() + kRtpHeaderSize);
      empty_packet_[1] &= 0x7F;
      empty_packet_.push_back(0);
    }
    for (const Participant& participant : participants_) {
      if (!participant.joined) {
        continue;
      }
      const bool left_out = except && participant.id == *except;
      // One failure does not keep the packet from the others. errno is saved at once because a
      // later call may change it, and the error returned names the last participant that failed.
      if (!send_datagram(data_fd(), participant.data, left_out ? empty_packet_ : packet_)) {
        refused_by = &participant;
        error = errno;
      }
    }
  }
  writer_.set_max_packet_size(kMaxPacketSize);
  if (refused_by != nullptr) {
    return Error{"cannot send to the session participant \"" + refused_by->name + "\" at " +
                 address_text(refused_by->data.sin_addr) + ": " + errno_text(error)};
  }
  return {};
}

void NetworkSession::reply(int fd, const sockaddr_in& to, Command command, std::uint32_t token) {
  SessionExchange exchange{.command = command, .initiator_token = token, .ssrc = ssrc_};
  // Only an accept carries the session's name; refusals and ends go without it.
  if (command == Command::kAccept) {
    exchange.name = options_.name;
  }
  send_message(fd, to, exchange);
}

void NetworkSession::send_invitation(int fd, const sockaddr_in& to, std::uint32_t token) {
  send_message(fd, to,
               SessionExchange{.command = Command::kInvitation,
                               .initiator_token = token,
                               .ssrc = ssrc_,
                               .name = options_.name});
}

// The result is dropped on purpose: to the protocol, a message that could not be sent is the same
// as one lost on the way, and timeouts and repeats deal with both. send_failures_ still counts it.
void NetworkSession::send_message(int fd, const sockaddr_in& to, const SessionMessage& message) {
  (void)send_datagram(fd, to, build_session_message(message));
}

bool NetworkSession::send_datagram(int fd, const sockaddr_in& to,
                                   std::span<const std::uint8_t> bytes) {
  // A datagram is sent whole or not at all. On failure errno is left as sendto() set it, for
  // send() to report.
  const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(bytes.size())) {
    ++send_failures_;
    return false;
  }
  return true;
}

// --- Looking up ------------------------------------------------------------------------

std::size_t NetworkSession::find(std::uint32_t ssrc, const in_addr& address) const {
  for (std::size_t slot = 0; slot < participants_.size(); ++slot) {
    const Participant& participant = participants_[slot];
    // The address compared is that of the control endpoint, without its port. Half-way
    // participants are found too; find_joined() is for callers that need a finished join.
    if (participant.in_use && participant.ssrc == ssrc &&
        participant.control.sin_addr.s_addr == address.s_addr) {
      return slot;
    }
  }
  return kNone;
}

NetworkSession::Participant* NetworkSession::find_joined(std::uint32_t ssrc,
                                                         const in_addr& address) {
  const std::size_t slot = find(ssrc, address);
  // The pointer leads into the table and describes this participant only until its slot is freed.
  return slot != kNone && participants_[slot].joined ? &participants_[slot] : nullptr;
}

std::size_t NetworkSession::free_slot_index() const {
  const auto free =
      std::find_if(participants_.begin(), participants_.end(),
                   [](const Participant& participant) { return !participant.in_use; });
  return free == participants_.end() ? kNone
                                     : static_cast<std::size_t>(free - participants_.begin());
}

bool NetworkSession::allowed(const in_addr& address) const {
  // Without an allow list every address may join. Only on_invitation() asks, as the addresses this
  // side invites were chosen by its own caller.
  return !options_.allow || options_.allow->allows(address);
}

SessionParticipant NetworkSession::view(const Participant& participant) const {
  return SessionParticipant{.id = participant.id,
                            .ssrc = participant.ssrc,
                            .address = participant.control.sin_addr,
                            .name = participant.name};
}

SessionSnapshot NetworkSession::snapshot() const {
  SessionSnapshot snapshot{.name = options_.name, .control_port = control_port(), .ssrc = ssrc_};
  for (const Participant& participant : participants_) {
    if (!participant.joined) {
      continue;
    }
    snapshot.participants.push_back(
        SessionSnapshot::Participant{.id = participant.id,
                                     .name = participant.name,
                                     .address = participant.control.sin_addr,
                                     .control_port = port_of(participant.control),
                                     .data_port = port_of(participant.data),
                                     .ssrc = participant.ssrc,
                                     .invited = participant.invitation.has_value(),
                                     .latency = participant.latency,
                                     .packets_received = participant.received,
                                     .packets_lost = participant.lost,
                                     .acknowledged = participant.acknowledged});
  }
  // Slots are reused, so their order is not that of joining: once the first participant has left,
  // id 3 may sit in slot 0. Ids only go up, so sorting by them restores the order.
  std::sort(snapshot.participants.begin(), snapshot.participants.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const Invitation& invitation : invitations_) {
    using State = SessionSnapshot::Invitation::State;
    // An invitation that waits for its next attempt without having been refused, for example after
    // its participant left, is shown as inviting.
    snapshot.invitations.push_back(SessionSnapshot::Invitation{
        .address = invitation.control.sin_addr,
        .control_port = port_of(invitation.control),
        .state = invitation.step == Invitation::Step::kJoined ? State::kJoined
                 : invitation.refused                         ? State::kRefused
                                                              : State::kInviting});
  }
  snapshot.datagrams_ignored = ignored_;
  snapshot.send_failures = send_failures_;
  return snapshot;
}

}  // namespace quorvel
