#pragma once
// RtpMidiPacket: one received RTP MIDI packet (RFC 6295), checked whole and read in place.
//
// After the RTP header (rtp_header.hpp) the payload starts with the MIDI command section:
// a header of one octet (B = 0, a list of up to 15 octets) or two (B = 1, up to 4,095),
// then the MIDI list (midi_list_cursor.hpp), then, when J is set, the recovery journal
// (recovery_journal.hpp), read past and never used.
//
//    0 1 2 3 4 5 6 7          0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5
//   +-+-+-+-+-+-+-+-+        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |B|J|Z|P|  LEN  |        |B|J|Z|P|          LEN          |
//   +-+-+-+-+-+-+-+-+        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
//   J  a recovery journal follows the list
//   Z  the first command has a delta time (otherwise it happens at the packet's timestamp)
//   P  the first command's status octet was not in the sender's stream (running status
//      there); the list carries it all the same
//
// A packet is taken whole or not at all: parse walks the list and measures the journal,
// so a fault anywhere rejects it before any command was handed out. Bytes after the list
// (J clear) or after the journal are ignored.
//
// The view points into the datagram, which must outlive it. Pure; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "session/midi_list_cursor.hpp"
#include "session/rtp_header.hpp"
#include "session/rtp_midi_rejection.hpp"

namespace quorvel {

inline constexpr std::size_t kMaxShortListSize = 0x0F;
inline constexpr std::size_t kMaxListSize = 0x0FFF;

// The command section header's fields.
struct MidiCommandSection {
  bool long_header = false;     // B
  bool journal = false;         // J
  bool first_delta = false;     // Z
  bool phantom_status = false;  // P
  std::size_t list_size = 0;    // LEN

  bool operator==(const MidiCommandSection&) const = default;
};

class RtpMidiPacket {
 public:
  static Result<RtpMidiPacket, RtpMidiRejection> parse(std::span<const std::uint8_t> datagram);

  const RtpHeader& rtp() const { return rtp_; }
  const MidiCommandSection& section() const { return section_; }
  // The octets of the recovery journal that were read past (0 without one).
  std::size_t journal_size() const { return journal_size_; }

  // A walk over the commands; it cannot fail, parse has walked them once already.
  MidiListCursor commands() const { return MidiListCursor(list_, section_.first_delta); }

  // Calls on_command(const RtpMidiCommand&) for each command, in order.
  template <typename OnCommand>
  void for_each_command(OnCommand&& on_command) const {
    MidiListCursor cursor = commands();
    while (const auto command = cursor.next()) {
      on_command(*command);
    }
  }

 private:
  RtpMidiPacket() = default;

  RtpHeader rtp_;
  MidiCommandSection section_;
  std::span<const std::uint8_t> list_;
  std::size_t journal_size_ = 0;
};

}  // namespace quorvel
