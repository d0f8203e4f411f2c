#pragma once
// RtpMidiWriter: builds the RTP MIDI packets (RFC 6295) of one sender's stream from lists
// of MIDI messages, one packet per call, each at most a given size.
//
// Each packet: the RTP header (rtp_header.hpp; the marker set, as the list is never
// empty), the command section header, one octet while the list takes up to 15 and two
// beyond, with J clear (no recovery journal is sent), and the list (midi_list_cursor.hpp).
// The packet's timestamp is its first command's time, so that command has no delta time
// (Z clear); the others have theirs, and a command later than a delta time reaches
// (kMaxDeltaTime) starts a new packet. Every command carries its status octet: running
// status saves an octet a message at most, and commands that stand on their own read
// alike to every receiver.
// Messages that do not fit a packet go into the next; a System Exclusive message too long
// for a packet of its own goes out in segments that fill one packet each (F0 ... F0,
// F7 ... F0, F7 ... F7).
//
// Messages that a list cannot carry as they are, are left out: empty ones, data without
// a status octet, a message of the wrong length for its status, undefined status octets
// (0xF4, 0xF5, 0xF9, 0xFD), and System Exclusive messages that are not F0, data and
// real-time octets, F7.
//
// One writer per stream, used by one thread at a time. Once its output buffer has grown
// to the packet size, writing allocates nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// One message and the time since the message before it (for the first, since the
// timestamp the list starts at), in RTP timestamp units.
struct TimedMidi {
  std::span<const std::uint8_t> bytes;
  std::uint32_t delta_time = 0;
};

class RtpMidiWriter {
 public:
  // The dynamic payload type that network MIDI sessions use for their streams.
  static constexpr std::uint8_t kPayloadType = 97;
  // The smallest packet size taken: room for a header, a long delta time and a segment.
  static constexpr std::size_t kMinPacketSize = 32;

  // `max_packet_size`: RTP header included; below kMinPacketSize, kMinPacketSize.
  RtpMidiWriter(std::uint32_t ssrc, std::uint16_t first_sequence, std::size_t max_packet_size);

  // Starts on `messages`, the first at `timestamp` plus its delta time. The bytes must
  // stay valid until finished(); a list not finished is given up.
  void begin(std::uint32_t timestamp, std::span<const TimedMidi> messages);

  // True when every message of the list has gone into a packet (or was left out).
  bool finished() const { return next_ == messages_.size(); }

  // Writes the next packet into `out`, replacing its contents; writes nothing when
  // finished.
  void write_next(std::vector<std::uint8_t>& out);

  // The sequence number of the next packet.
  std::uint16_t next_sequence() const { return sequence_; }
  std::size_t max_packet_size() const { return max_packet_size_; }
  // Changes the size of the packets to come; between lists only. Below kMinPacketSize,
  // kMinPacketSize.
  void set_max_packet_size(std::size_t max_packet_size);

 private:
  // Moves next_ past the messages that are left out, keeping their time.
  void skip_unwritable();
  // The next message, its time and where its System Exclusive data has got to.
  void advance();
  // Writes as much of the System Exclusive message at next_ as fits in `room` octets;
  // true when that was its last segment.
  bool write_sysex_segment(std::vector<std::uint8_t>& out, std::size_t room);

  // Constant after construction
  std::uint32_t ssrc_;

  std::size_t max_packet_size_;

  std::uint16_t sequence_;
  std::span<const TimedMidi> messages_;
  std::size_t next_ = 0;            // the next message to write
  std::uint32_t next_time_ = 0;     // its RTP time
  std::uint32_t written_time_ = 0;  // the RTP time of the last command written
  std::size_t sysex_written_ = 0;   // data octets of the message at next_ already sent
};

}  // namespace quorvel
