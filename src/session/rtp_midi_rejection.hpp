#pragma once
// RtpMidiRejection: why an RTP MIDI packet was not taken. A packet is taken whole or not
// at all, so the reason names the first fault found, and nothing of the packet was
// delivered. Receivers count these rather than log each one: the packets come from
// anyone on the LAN.

#include <cstdint>
#include <string_view>

namespace quorvel {

struct RtpMidiRejection {
  enum class Reason : std::uint8_t {
    kTooShort,            // no room for the RTP header and the command section header
    kUnsupportedVersion,  // an RTP version other than 2
    kHeaderOverrun,       // the CSRC list or the header extension runs past the datagram
    kBadPadding,          // a padding count of 0, or more than the payload holds
    kListOverrun,         // the command section's LEN runs past the payload
    kBadDeltaTime,        // a delta time of more than four octets, or cut short
    kTruncatedCommand,    // a command cut short by the end of the list or by a status octet
    kNoRunningStatus,     // data octets where no running status holds
    kUndefinedCommand,    // 0xF4 or 0xF5 where a command starts
    kUnterminatedSysex,   // a System Exclusive segment not closed by 0xF0, 0xF7 or 0xF4
    kJournalOverrun,      // the recovery journal's lengths run past the datagram
  };
  Reason reason;

  // A short text for the console, e.g. "MIDI list longer than the packet".
  std::string_view text() const;

  bool operator==(const RtpMidiRejection&) const = default;
};

}  // namespace quorvel
