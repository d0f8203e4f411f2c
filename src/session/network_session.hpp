#pragma once
// NetworkSession: one port offered as a network MIDI session, the session protocol that
// Macs, iPads and other systems speak (the AppleMIDI session protocol over RFC 6295 RTP
// MIDI), on a control port N and a data port N + 1 that it owns.
//
// The protocol, as peers expect it:
// - Joining takes two invitations (IN), one on each port, each accepted (OK). A peer
//   that invites this session gets OK on the control port and then on the data port;
//   one that this session invites (invite()) is asked on its control port, then on its
//   data port, again every Timing::invitation_retry while it refuses (NO) or does not
//   answer, and again after it has left. Refused (NO): an invitation while the session
//   is full (kMaxParticipants, those half-way through joining included), from an address
//   outside the allow list, with a protocol version other than 2, or on the data port
//   without the control port's first.
// - End (BY): a participant that sends it leaves; end() sends it to every participant.
// - Clock synchronisation (CK), three steps: answered as the responder, and started by
//   this session for the participants it invited, at once, every first_sync_interval
//   for the first first_syncs, then every sync_interval; with the others only while
//   they have been silent for sync_interval (whether they are still there). The
//   participant's latency is half the round trip of the last one, which both sides
//   work out alike.
// - Receiver feedback (RS): the last sequence number received from a participant, sent
//   to it at most every feedback_interval while its packets come.
// - A participant from which nothing at all has come for silence_timeout is dropped
//   (the sink is told, and it is sent BY).
//
// MIDI: every message given to send() goes to every participant in RTP MIDI packets of at
// most kMaxPacketSize bytes (RtpMidiWriter: one stream for all, no recovery journal). A
// System Exclusive message that one packet's list can hold goes whole in a packet of its
// own, however large (up to kMaxWholeSysexPacket), since some peers cannot put segments
// back together; a longer one goes in segments over several. A participant left out of a
// message (the one that played it) gets each of its packets with an empty list instead,
// so that its view of the stream's sequence numbers has no gap. What a participant sends is
// read whole or not at all (RtpMidiPacket), its System Exclusive messages put back
// together up to Options::sysex_limit (a SysexAssembler each), and handed to the sink a
// message at a time. A gap in its sequence numbers is counted, given up the System
// Exclusive message in progress and told to the sink before the packet after it is
// delivered; a packet older than the last one (a duplicate, or overtaken) is dropped.
//
// Outside input: datagrams come from anyone on the LAN. They are parsed by the codec
// only, MIDI and clock synchronisation are taken only from joined participants at their
// address, and a participant's name is made printable. What is not taken is counted
// (SessionSnapshot::datagrams_ignored), never logged one by one.
//
// Time: every call that needs the time takes it, and the session's own clock on the wire
// (CK stamps, RTP timestamps, 100 microsecond units) is that same time, so a fake clock
// drives all of it. Nothing blocks: the sockets are non-blocking, and a datagram the
// system will not send is counted and lost.
//
// Thread contract: one owner thread (the receive dispatcher) makes every call, polling
// control_fd() and data_fd() and calling on_readable() for each that is ready, then
// tick() on every wake-up and when next_due() comes. On the way from a socket to the sink
// a MIDI message allocates nothing: one receive buffer, packets read in place, a
// participant found among kMaxParticipants, assemblers made when it joined. report()
// may be read from any thread; the owner publishes it from tick(), at most every
// report_interval.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "session/ipv4_allow_list.hpp"
#include "session/rtp_header.hpp"
#include "session/rtp_midi_packet.hpp"
#include "session/rtp_midi_writer.hpp"
#include "session/session_message.hpp"
#include "session/session_report.hpp"
#include "session/session_sink.hpp"
#include "session/session_sockets.hpp"
#include "session/sysex_assembler.hpp"

namespace quorvel {

class NetworkSession {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxParticipants = 16;
  static constexpr std::size_t kMaxInvitations = 16;
  // RTP header included: a packet fits an Ethernet frame.
  static constexpr std::size_t kMaxPacketSize = 1400;
  // The packet of a System Exclusive message sent whole: the RTP header, a long command
  // section header and the largest list.
  static constexpr std::size_t kMaxWholeSysexPacket = kRtpHeaderSize + 2 + kMaxListSize;

  struct Timing {
    Clock::duration invitation_retry = std::chrono::seconds(5);
    // A peer that was accepted on the control port and never came to the data port.
    Clock::duration join_timeout = std::chrono::seconds(10);
    Clock::duration silence_timeout = std::chrono::seconds(60);
    Clock::duration first_sync_interval = std::chrono::seconds(1);
    unsigned first_syncs = 5;
    Clock::duration sync_interval = std::chrono::seconds(10);
    Clock::duration feedback_interval = std::chrono::seconds(1);
    Clock::duration report_interval = std::chrono::milliseconds(250);
  };

  struct Options {
    std::string name;   // sent with invitations and acceptances: "keys on studio-a"
    in_addr address{};  // the sockets' address; INADDR_ANY (zero) for every interface
    std::optional<std::uint16_t> control_port;  // none: the first free pair from 5004
    std::optional<Ipv4AllowList> allow;         // none: invitations from anyone
    std::size_t sysex_limit = SysexAssembler::kDefaultLimit;
    Timing timing;
    std::optional<std::uint32_t> ssrc;  // none: a random one
    // The system stamps each datagram with its arrival (arrival()), for a measurement of
    // the way to this session that leaves out how late its owner woke.
    bool arrival_stamps = false;
  };

  // Binds the two sockets; an error names the port that could not be had.
  static Result<NetworkSession> open(Options options);

  NetworkSession(NetworkSession&& other) noexcept = default;
  NetworkSession& operator=(NetworkSession&&) = delete;
  NetworkSession(const NetworkSession&) = delete;
  NetworkSession& operator=(const NetworkSession&) = delete;
  // Ends the session (end()) unless that was done.
  ~NetworkSession();

  int control_fd() const { return sockets_.control.get(); }
  int data_fd() const { return sockets_.data.get(); }
  std::uint16_t control_port() const { return sockets_.control_port; }
  std::uint16_t data_port() const { return static_cast<std::uint16_t>(sockets_.control_port + 1); }
  std::uint32_t ssrc() const { return ssrc_; }
  const std::string& name() const { return options_.name; }

  // Reads what waits on `fd` (one of the two; up to a bound per call, the rest stays for
  // the next poll) and answers it.
  void on_readable(int fd, Clock::time_point now, SessionSink& sink);

  // Time-outs, clock synchronisation, receiver feedback, invitations to repeat, and the
  // report to publish. Cheap when nothing is due.
  void tick(Clock::time_point now, SessionSink& sink);

  // With Options::arrival_stamps, when the system received the datagram being handled: to
  // be read from inside the sink's calls of on_readable(); none elsewhere and without them.
  std::optional<std::chrono::system_clock::time_point> arrival() const { return arrival_; }

  // When tick() has something to do next without a datagram; none when it has nothing.
  std::optional<Clock::time_point> next_due() const;

  // Sends one whole MIDI message to every participant but the one with the id `except`
  // (the one that played it, when it comes from a participant). Messages an RTP MIDI list
  // cannot carry as they are (see rtp_midi_writer.hpp) are left out. An error names a
  // participant the system would not send to; the others got it.
  Status send(std::span<const std::uint8_t> message, Clock::time_point now,
              std::optional<std::uint64_t> except = std::nullopt);

  // Invites the session at `address`:`control_port` now and keeps it in the session,
  // asking again whenever it is not there. An error when the session has ended, holds
  // kMaxInvitations already, or has invited that session before.
  Status invite(const in_addr& address, std::uint16_t control_port, Clock::time_point now);

  // Sends BY to every participant and to every session being invited, and stops: no
  // more datagrams are answered and no invitation is repeated. The sink is not called.
  void end();
  bool ended() const { return ended_; }

  // The session as it stands, for its owner.
  SessionSnapshot snapshot() const;
  // The last snapshot published, for any thread.
  std::shared_ptr<const SessionReport> report() const { return report_; }

 private:
  struct Participant {
    bool in_use = false;
    bool joined = false;  // both invitations accepted; until then, half-way
    std::uint64_t id = 0;
    std::uint32_t ssrc = 0;
    std::uint32_t token = 0;  // the initiator token of the invitations that joined it
    std::string name;
    sockaddr_in control{};
    sockaddr_in data{};
    std::optional<std::size_t> invitation;  // the invitation of ours it answered
    Clock::time_point since;                // when it started to join
    Clock::time_point last_heard;
    // Its stream
    bool heard_stream = false;
    std::uint16_t last_sequence = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::optional<SysexAssembler> sysex;  // made when it joins
    // Receiver feedback both ways
    bool feedback_due = false;  // packets came since the last RS sent
    Clock::time_point next_feedback;
    std::optional<std::uint16_t> acknowledged;
    // Clock synchronisation
    Clock::time_point next_sync;
    unsigned syncs_started = 0;
    std::optional<std::uint64_t> sync_started;   // our stamp of the CK0 sent, until CK1
    std::optional<std::uint64_t> sync_answered;  // our stamp of the CK1 sent, until CK2
    std::optional<std::chrono::microseconds> latency;
  };

  struct Invitation {
    enum class Step : std::uint8_t {
      kWaiting,  // until next_attempt
      kControl,  // IN sent to its control port
      kData,     // accepted there, IN sent to its data port
      kJoined,
    };
    sockaddr_in control{};
    Step step = Step::kWaiting;
    bool refused = false;  // the last attempt was answered NO
    std::uint32_t token = 0;
    Clock::time_point next_attempt;
    std::size_t participant = 0;  // from kData on
  };

  NetworkSession(Options options, SessionSockets sockets);

  void on_session_message(int fd, const sockaddr_in& from, std::span<const std::uint8_t> datagram,
                          Clock::time_point now, SessionSink& sink);
  void on_invitation(int fd, const sockaddr_in& from, const SessionExchange& invitation,
                     Clock::time_point now, SessionSink& sink);
  void on_accept(int fd, const sockaddr_in& from, const SessionExchange& accept,
                 Clock::time_point now, SessionSink& sink);
  void on_refusal(const sockaddr_in& from, const SessionExchange& refusal);
  void on_end(const sockaddr_in& from, const SessionExchange& end, Clock::time_point now,
              SessionSink& sink);
  void on_clock_sync(int fd, const sockaddr_in& from, const ClockSync& sync, Clock::time_point now);
  void on_feedback(const sockaddr_in& from, const ReceiverFeedback& feedback,
                   Clock::time_point now);
  void on_rtp(const sockaddr_in& from, std::span<const std::uint8_t> datagram,
              Clock::time_point now, SessionSink& sink);

  // Asks the invited session again, from the control step.
  void attempt(Invitation& invitation, Clock::time_point now);
  // Accepted on its control port: asks on its data port.
  void invite_data_port(Invitation& invitation, const sockaddr_in& to);
  void complete_join(std::size_t slot, Clock::time_point now, SessionSink& sink);
  // Frees the slot, telling the sink when it had joined, and puts its invitation back.
  void leave(std::size_t slot, SessionSink::LeaveReason why, Clock::time_point now,
             SessionSink& sink);
  void free_slot(std::size_t slot);
  void tick_participant(std::size_t slot, Clock::time_point now, SessionSink& sink);
  // When this side next starts a clock synchronisation with a joined participant: on the
  // schedule for those it invited; with the others only once they have been silent for
  // sync_interval, to hear whether they are still there.
  Clock::time_point sync_due(const Participant& participant) const;

  // The participant with `ssrc` at `address`, joined or half-way; kNone when none is.
  std::size_t find(std::uint32_t ssrc, const in_addr& address) const;
  Participant* find_joined(std::uint32_t ssrc, const in_addr& address);
  std::size_t free_slot_index() const;
  bool allowed(const in_addr& address) const;
  SessionParticipant view(const Participant& participant) const;

  void reply(int fd, const sockaddr_in& to, SessionExchange::Command command, std::uint32_t token);
  void send_invitation(int fd, const sockaddr_in& to, std::uint32_t token);
  void send_message(int fd, const sockaddr_in& to, const SessionMessage& message);
  // False, counted, when the system would not send it.
  bool send_datagram(int fd, const sockaddr_in& to, std::span<const std::uint8_t> bytes);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Constant after construction
  Options options_;
  SessionSockets sockets_;
  std::uint32_t ssrc_;
  std::shared_ptr<SessionReport> report_;

  RtpMidiWriter writer_;
  std::vector<std::uint8_t> packet_;        // the packet being sent, of kMaxWholeSysexPacket
  std::vector<std::uint8_t> empty_packet_;  // the same with an empty list, for one left out
  std::vector<std::uint8_t> datagram_;      // the datagram being read, of the largest UDP one
  std::vector<Participant> participants_;   // kMaxParticipants slots
  std::vector<Invitation> invitations_;
  std::uint64_t next_id_ = 1;
  std::uint64_t ignored_ = 0;
  std::uint64_t send_failures_ = 0;
  bool ended_ = false;
  bool report_stale_ = true;  // something changed since the report was published
  std::optional<std::chrono::system_clock::time_point> arrival_;  // see arrival()
  Clock::time_point next_report_;
};

}  // namespace quorvel
