#pragma once
// RtpHeader: the fixed header of an RTP packet (RFC 3550), which an RTP MIDI stream puts
// before its MIDI payload. Big-endian.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |        sequence number        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           timestamp                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                             SSRC                              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |            CC contributing sources (CSRC), 4 bytes each       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  when X: profile data (16 bits) | length in 32-bit words (16) |
//  |            that many words of extension                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  payload ...            | when P: padding, its last byte the count of padding bytes |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// M, in an RTP MIDI stream, is set when the MIDI list is not empty. Senders here write
// neither CSRCs, an extension nor padding; readers skip all three.
//
// Plain values and pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "session/rtp_midi_rejection.hpp"

namespace quorvel {

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::uint8_t kRtpVersion = 2;

struct RtpHeader {
  std::uint8_t payload_type = 0;  // 7 bits
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;

  bool operator==(const RtpHeader&) const = default;
};

// A datagram read as RTP: its header, and the payload between the header's variable
// parts and the padding (a view into the datagram).
struct RtpPacketView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;
};

// Reads the header of `datagram` and finds its payload, checking every length against
// the datagram before it is used.
Result<RtpPacketView, RtpMidiRejection> read_rtp_packet(std::span<const std::uint8_t> datagram);

// Appends the 12 header bytes: version 2, no padding, extension or CSRC.
void append_rtp_header(std::vector<std::uint8_t>& out, const RtpHeader& header);

}  // namespace quorvel
