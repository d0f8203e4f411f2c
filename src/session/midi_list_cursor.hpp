#pragma once
// MidiListCursor: walks the MIDI list of one RTP MIDI packet, a command at a time.
//
// A list is its commands, each but the first behind a delta time (delta_time.hpp); the
// first has one only when the section header's Z bit is set, and otherwise happens at the
// packet's timestamp. Commands are coded as midi_list_coding.hpp says. What comes out:
// - whole MIDI messages, each with its status octet (restored under running status), and
//   every real-time octet found inside another command as a message of its own, before
//   the command it stood in (as a MIDI stream would play them);
// - System Exclusive commands and segments as they are coded (F0..F7 whole, F0..F0 the
//   first segment, F7..F0 a middle one, F7..F7 the last, ending in F4 cancelled), real-time
//   octets inside them included, for a SysexAssembler, which leaves those out.
// Undefined real-time octets (0xF9, 0xFD) are read past. A delta time with nothing after
// it closes the list.
//
// A cursor is a plain value over caller-owned bytes and allocates nothing. RtpMidiPacket
// hands out cursors over lists it has walked once already, which cannot fail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "session/rtp_midi_rejection.hpp"

namespace quorvel {

struct RtpMidiCommand {
  enum class Kind : std::uint8_t {
    kMessage,  // one whole MIDI message
    kSysex,    // a System Exclusive command or segment of one, as coded
  };
  Kind kind = Kind::kMessage;
  // Valid until the cursor's next step, and no longer than the list's bytes.
  std::span<const std::uint8_t> bytes;
  // RTP timestamp units after the packet's timestamp: the delta times up to this
  // command, added modulo 2^32.
  std::uint32_t offset = 0;
};

class MidiListCursor {
 public:
  MidiListCursor(std::span<const std::uint8_t> list, bool first_has_delta_time);

  // The next command; nothing at the end of the list, or at the first fault.
  std::optional<RtpMidiCommand> next();

  // Why the walk stopped before the end of the list, if it did.
  std::optional<RtpMidiRejection::Reason> fault() const { return fault_; }

 private:
  // Finds the extent of the command at position_ and makes it pending, or records a fault.
  void take_command();
  void take_sysex();
  void take_message(std::uint8_t status, std::size_t first_data);
  void fail(RtpMidiRejection::Reason reason);

  std::span<const std::uint8_t> list_;
  std::size_t position_ = 0;  // the next octet to read when nothing is pending
  std::uint32_t offset_ = 0;
  std::uint8_t running_status_ = 0;  // 0: none
  bool delta_time_due_;
  std::optional<RtpMidiRejection::Reason> fault_;

  // The command found last, handed out once the real-time octets inside it have been;
  // empty bytes stand for message_, so that a copy of the cursor points at its own.
  std::optional<RtpMidiCommand> pending_;
  std::size_t scan_ = 0;                   // the next octet of it to look at for real time
  std::size_t command_end_ = 0;            // one past its last octet
  std::array<std::uint8_t, 3> message_{};  // a message put together without what stood in it
  std::size_t message_size_ = 0;
};

}  // namespace quorvel
