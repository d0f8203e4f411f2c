#pragma once
// SessionSink: where a NetworkSession hands what its participants send and what happens
// to them. Called on the session owner's thread, from on_readable() and tick(), one call
// at a time; the session is not to be called back from inside.

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

// A participant as the sink sees it; valid for the call.
struct SessionParticipant {
  std::uint64_t id = 0;  // unique within the session for its life: a key for tables
  std::uint32_t ssrc = 0;
  in_addr address{};
  std::string_view name;  // made printable
};

class SessionSink {
 public:
  enum class LeaveReason : std::uint8_t {
    kEnded,     // it ended its part in the session (BY)
    kTimedOut,  // nothing came from it, not even a clock synchronisation, for too long
  };

  virtual ~SessionSink() = default;

  // It has joined: both of its invitations (or both of ours) were accepted.
  virtual void on_joined(const SessionParticipant& /*who*/) {}

  // One whole MIDI message from it, a System Exclusive message put back together.
  virtual void on_midi(const SessionParticipant& from, std::span<const std::uint8_t> message) = 0;

  // `count` of its packets went missing before the one about to be delivered; a System
  // Exclusive message it was sending was given up. Notes it held may never be released.
  virtual void on_packets_lost(const SessionParticipant& from, std::uint64_t count) = 0;

  // It is no longer a participant; nothing more comes from it.
  virtual void on_left(const SessionParticipant& who, LeaveReason why) = 0;
};

}  // namespace quorvel
