#pragma once
// SessionMessage: the control messages of a network MIDI session (the AppleMIDI session
// protocol), which travel on both of a session's UDP ports, the control port and the data
// port, beside the RTP MIDI packets of the data port. Big-endian.
//
// Every message starts with the signature 0xFFFF and a two-letter command; an RTP packet
// (version 2) starts with an octet from 0x80 to 0xBF, which is how the data port tells
// the two apart.
//
// Invitation "IN", acceptance "OK", refusal "NO", end of session "BY", 16 bytes and a name:
//   0      2      4                  8                 12            16
//   +------+------+------------------+-----------------+-------------+--------------+
//   | FFFF | "IN" | protocol version | initiator token | sender SSRC | name ... 00  |
//   +------+------+------------------+-----------------+-------------+--------------+
//   The protocol version is 2. The name, UTF-8 closed by a NUL, comes with IN and OK;
//   NO and BY usually have none.
//
// Clock synchronisation "CK", 36 bytes:
//   0      2      4             8       9          12            20            28            36
//   +------+------+-------------+-------+----------+-------------+-------------+-------------+
//   | FFFF | "CK" | sender SSRC | count | (unused) | timestamp 1 | timestamp 2 | timestamp 3 |
//   +------+------+-------------+-------+----------+-------------+-------------+-------------+
//   The initiator sends count 0 with timestamp 1, the responder answers count 1 adding
//   timestamp 2, the initiator closes with count 2 adding timestamp 3; each a 64-bit time
//   of its sender's clock, in units of 100 microseconds.
//
// Receiver feedback "RS", 12 bytes: the last sequence number received of the stream.
//   0      2      4             8          10         12
//   +------+------+-------------+----------+----------+
//   | FFFF | "RS" | sender SSRC | sequence | (unused) |
//   +------+------+-------------+----------+----------+
//
// Parsing is strict, as the messages come from anyone on the LAN: the signature, a known
// command, the exact length of CK and RS, at least 16 bytes for the others, a count of 0
// to 2, and a name that is closed by a NUL, valid UTF-8 and at most kMaxSessionNameBytes
// long (bytes after its NUL are ignored). The protocol version is read, not judged: the
// session refuses what it does not speak.
//
// Plain values and pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvel {

inline constexpr std::uint32_t kSessionProtocolVersion = 2;
inline constexpr std::size_t kMaxSessionNameBytes = 255;
inline constexpr std::size_t kSessionExchangeSize = 16;  // without the name
inline constexpr std::size_t kClockSyncSize = 36;
inline constexpr std::size_t kReceiverFeedbackSize = 12;

// IN, OK, NO and BY: one layout.
struct SessionExchange {
  enum class Command : std::uint8_t {
    kInvitation,  // IN
    kAccept,      // OK
    kRefusal,     // NO
    kEnd,         // BY
  };
  Command command = Command::kInvitation;
  std::uint32_t version = kSessionProtocolVersion;
  std::uint32_t initiator_token = 0;
  std::uint32_t ssrc = 0;
  std::string name;  // empty: none sent

  bool operator==(const SessionExchange&) const = default;
};

// CK.
struct ClockSync {
  std::uint32_t ssrc = 0;
  std::uint8_t count = 0;  // 0, 1 or 2: the last of the timestamps that is set
  std::array<std::uint64_t, 3> timestamps{};

  bool operator==(const ClockSync&) const = default;
};

// RS.
struct ReceiverFeedback {
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;

  bool operator==(const ReceiverFeedback&) const = default;
};

using SessionMessage = std::variant<SessionExchange, ClockSync, ReceiverFeedback>;

// Why a datagram was not taken as a session message.
struct SessionRejection {
  enum class Reason : std::uint8_t {
    kNoSignature,       // shorter than 4 bytes, or not starting with 0xFFFF
    kUnknownCommand,    // a command other than IN, OK, NO, BY, CK, RS
    kBadLength,         // too short for its command, or CK and RS not of their size
    kBadCount,          // a CK count above 2
    kUnterminatedName,  // a name without its closing NUL
    kNameTooLong,       // a name longer than kMaxSessionNameBytes
    kNameNotUtf8,       // a name that is not valid UTF-8
  };
  Reason reason;

  // A short text for the console, e.g. "unknown session command".
  std::string_view text() const;

  bool operator==(const SessionRejection&) const = default;
};

// Whether `datagram` starts with the signature of a session message (and so is not RTP).
bool has_session_signature(std::span<const std::uint8_t> datagram);

Result<SessionMessage, SessionRejection> parse_session_message(
    std::span<const std::uint8_t> datagram);

// The wire bytes of `message`. A name (UTF-8) is cut at a NUL in it, and to
// kMaxSessionNameBytes at the end of a whole character; a count above 2 is sent as 2.
std::vector<std::uint8_t> build_session_message(const SessionMessage& message);

}  // namespace quorvel
