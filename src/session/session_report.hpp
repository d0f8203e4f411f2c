#pragma once
// What a network MIDI session shows in reports: SessionSnapshot, a plain value of its
// participants and its invitations, and SessionReport, where the session's owner
// publishes the latest snapshot for other threads to read.
//
// Thread contract: a SessionSnapshot is a plain value. SessionReport::read() may be
// called from any thread at any time; publish() from the session's owner only. The lock
// is held for a pointer swap or copy, never while a snapshot is made.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel {

struct SessionSnapshot {
  struct Participant {
    std::uint64_t id = 0;  // unique within the session, as the sink saw it
    std::string name;      // as it introduced itself, made printable
    in_addr address{};
    std::uint16_t control_port = 0;
    std::uint16_t data_port = 0;
    std::uint32_t ssrc = 0;
    bool invited = false;  // this session invited it, and so leads the clock synchronisation
    // Half the round trip of the last clock synchronisation; none before the first.
    std::optional<std::chrono::microseconds> latency;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_lost = 0;  // gaps in its sequence numbers
    // The last sequence number of this session's stream it says it received.
    std::optional<std::uint16_t> acknowledged;
  };

  struct Invitation {
    enum class State : std::uint8_t {
      kInviting,  // being asked, no answer yet (none at all while it is unreachable)
      kRefused,   // it said no to the last question; asked again later
      kJoined,    // it is a participant
    };
    in_addr address{};
    std::uint16_t control_port = 0;
    State state = State::kInviting;
  };

  std::string name;
  std::uint16_t control_port = 0;
  std::uint32_t ssrc = 0;
  std::vector<Participant> participants;  // joined, in the order they joined
  std::vector<Invitation> invitations;    // in the order they were made
  std::uint64_t datagrams_ignored = 0;    // not understood, not for us, or from strangers
  std::uint64_t send_failures = 0;        // datagrams the system would not send
};

class SessionReport {
 public:
  std::shared_ptr<const SessionSnapshot> read() const {
    MutexLock lock(mutex_);
    return latest_;
  }

  void publish(SessionSnapshot snapshot) {
    auto next = std::make_shared<const SessionSnapshot>(std::move(snapshot));
    MutexLock lock(mutex_);
    latest_.swap(next);
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const SessionSnapshot> latest_ GUARDED_BY(mutex_) =
      std::make_shared<const SessionSnapshot>();
};

}  // namespace quorvel
