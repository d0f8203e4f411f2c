#pragma once
// PortSessions: the Network MIDI sessions of one configuration's ports, run by the receive
// dispatcher on its thread. A session's participant is one more member of its port, like
// an application of this machine:
// - what a participant plays goes to the LAN when the port transmits (tx, bidir: the
//   port's own packets, stamped now), out of the port's local source where this machine's
//   applications hear it (rx; bidir; tx with loopback on. On bidir with loopback on the
//   port hears its own packet back from the LAN, which plays it there), and to the other
//   participants, never back to its player;
// - a participant hears what the port's applications hear from it: what arrives from the
//   LAN on a receiving port (from_lan, at once, also on a steady port) and what the other
//   participants play. What this machine's applications write into the port is not theirs
//   to hear.
// A participant's held notes are let go (note-offs wherever its notes went) when packets
// from it went missing and when it leaves, through a HangingNoteGuard of the sessions' own,
// so that participants and LAN senders never share an entry. One line when a participant
// joins, leaves or is dropped after its time-out.
//
// The sessions were opened (their sockets bound) on the main thread; from then on every
// call is the dispatcher's. Remote sessions named by host are resolved without waiting
// (HostLookup), and again every invitation interval while they cannot be. Destroying it
// ends every session (BY to each participant).

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/hanging_note_guard.hpp"
#include "app/host_lookup.hpp"
#include "app/monitor_settings.hpp"
#include "config/session_settings.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "session/network_session.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

// One port's session as its port opened it, for the dispatcher.
struct PortSessionSetup {
  std::string port_name;
  std::uint32_t device_hash = 0;  // the port's
  NetworkSession session;
  std::vector<SessionInvitee> invitees;         // remote sessions to invite
  std::shared_ptr<TransportManager> transport;  // the port's, when it transmits; else null
  // Whether what participants play is handed to the port's local source by the sessions
  // (through the dispatcher's route of the port).
  bool plays_locally = false;
  MonitorTap monitor;
};

class PortSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the sessions hand a message for a port's local source.
  class LocalPlayer {
   public:
    virtual ~LocalPlayer() = default;
    virtual void play_locally(std::uint32_t device_hash, std::span<const std::uint8_t> message) = 0;
  };

  PortSessions(std::vector<PortSessionSetup> sessions, LocalPlayer& player);
  PortSessions(const PortSessions&) = delete;
  PortSessions& operator=(const PortSessions&) = delete;
  ~PortSessions();

  bool empty() const { return sessions_.empty(); }
  // Two descriptors per session, to poll for reading.
  std::size_t fd_count() const { return 2 * sessions_.size(); }
  void fill_poll_fds(std::span<pollfd> fds) const;
  // After a poll of fill_poll_fds' descriptors: reads what waits on the ready ones.
  void on_polled(std::span<const pollfd> fds, Clock::time_point now);

  // Every wake-up of the dispatcher: the sessions' time-outs and clock synchronisation,
  // the remote sessions still to be resolved and invited, the participants' notes.
  void tick(Clock::time_point now);
  // The earliest of the sessions' deadlines.
  std::optional<Clock::time_point> next_due() const;

  // A message from the LAN for the port of `device_hash`: its session's participants
  // hear it.
  void from_lan(std::uint32_t device_hash, std::span<const std::uint8_t> message,
                Clock::time_point now);

 private:
  struct Invitee {
    SessionInvitee where;
    std::optional<HostLookup> lookup;  // while its host name is being resolved
    bool invited = false;
    bool failing = false;  // the last attempt failed and was told
    Clock::time_point next_attempt;
  };

  struct Port : SessionSink {
    Port(PortSessions& owner, std::size_t index, PortSessionSetup setup);

    void on_joined(const SessionParticipant& who) override;
    void on_midi(const SessionParticipant& from, std::span<const std::uint8_t> message) override;
    void on_packets_lost(const SessionParticipant& from, std::uint64_t count) override;
    void on_left(const SessionParticipant& who, LeaveReason why) override;

    PortSessions& owner;
    std::size_t index;
    PortSessionSetup setup;
    std::vector<Invitee> invitees;
    std::size_t members = 0;  // joined participants
    midi_format::ClockBpmTracker tempo;
  };

  // Releases of a participant's notes go everywhere its notes went.
  class NoteSink : public HangingNoteGuard::Sink {
   public:
    explicit NoteSink(PortSessions& owner) : owner_(owner) {}
    void emit(std::uint32_t device_hash, std::span<const std::uint8_t> message) override;
    void released(std::uint32_t device_hash, const in_addr& sender_address,
                  midi_format::HeldNotes::Released what, HangingNoteGuard::Reason why) override;
    void probe(const in_addr& /*address*/) override {}

   private:
    PortSessions& owner_;
  };

  // A participant's message where its notes go but its session: the LAN and the port's
  // local source.
  void play_beside_session(Port& port, std::span<const std::uint8_t> message);
  // For the other participants of the port's session, sent once the session's call that
  // brought it has returned (a session is not called from inside its own calls).
  void queue_for_others(const Port& port, std::uint64_t player,
                        std::span<const std::uint8_t> message);
  void send_queued(Clock::time_point now);
  void attempt(Port& port, Invitee& invitee, Clock::time_point now);
  static Uuid guard_key(const Port& port, std::uint64_t participant);
  void release_notes(Port& port, const SessionParticipant& who, HangingNoteGuard::Reason why);

  struct Queued {
    std::size_t port = 0;
    std::uint64_t player = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  LocalPlayer& player_;
  std::vector<std::unique_ptr<Port>> sessions_;
  HangingNoteGuard notes_;
  NoteSink note_sink_{*this};
  std::vector<std::uint8_t> send_buffer_;  // LAN packets built in place
  std::vector<Queued> queued_;             // grow to their largest once, then reused
  std::vector<std::uint8_t> queued_bytes_;
  Clock::time_point now_{};
  // The participant whose notes are being released, for NoteSink.
  Port* releasing_port_ = nullptr;
  const SessionParticipant* releasing_ = nullptr;
};

}  // namespace quorvel
