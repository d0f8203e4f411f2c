/*
 * Reads the RTP header at the front of a datagram and narrows the rest to its payload, and writes
 * the plain header that outgoing packets begin with. Reading moves a start past the optional
 * fields and an end back over the padding, checking each step against the octets left.
 */
#include "session/rtp_header.hpp"

#include "session/big_endian.hpp"

namespace quorvel {
namespace {

using Reason = RtpMidiRejection::Reason;

constexpr std::uint8_t kPaddingBit = 0x20;
constexpr std::uint8_t kExtensionBit = 0x10;
constexpr std::uint8_t kCsrcCountMask = 0x0F;
constexpr std::uint8_t kMarkerBit = 0x80;
constexpr std::uint8_t kPayloadTypeMask = 0x7F;
constexpr std::size_t kCsrcSize = 4;
constexpr std::size_t kExtensionHeaderSize = 4;
constexpr std::size_t kExtensionWordSize = 4;

}  // namespace

Result<RtpPacketView, RtpMidiRejection> read_rtp_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kRtpHeaderSize) {
    return RtpMidiRejection{Reason::kTooShort};
  }
  const std::uint8_t first = datagram[0];
  if ((first >> 6) != kRtpVersion) {
    return RtpMidiRejection{Reason::kUnsupportedVersion};
  }
  RtpPacketView view;
  view.header.marker = (datagram[1] & kMarkerBit) != 0;
  view.header.payload_type = datagram[1] & kPayloadTypeMask;
  view.header.sequence = big_endian::load16(&datagram[2]);
  view.header.timestamp = big_endian::load32(&datagram[4]);
  view.header.ssrc = big_endian::load32(&datagram[8]);

  // With two CSRC entries the payload starts at 12 + 2 * 4 = 20 at the earliest.
  std::size_t begin = kRtpHeaderSize + kCsrcSize * (first & kCsrcCountMask);
  if (begin > datagram.size()) {
    return RtpMidiRejection{Reason::kHeaderOverrun};
  }
  if ((first & kExtensionBit) != 0) {
    if (datagram.size() - begin < kExtensionHeaderSize) {
      return RtpMidiRejection{Reason::kHeaderOverrun};
    }
    // The extension gives its length in 32-bit words, its own four-octet header not included.
    const std::size_t words = big_endian::load16(&datagram[begin + 2]);
    begin += kExtensionHeaderSize;
    if ((datagram.size() - begin) / kExtensionWordSize < words) {
      return RtpMidiRejection{Reason::kHeaderOverrun};
    }
    begin += words * kExtensionWordSize;
  }
  std::size_t end = datagram.size();
  if ((first & kPaddingBit) != 0) {
    const std::size_t padding = datagram.back();
    // The last octet counts itself, so 0 cannot be right. Padding that fills the rest exactly is
    // accepted and leaves an empty payload.
    if (padding == 0 || padding > end - begin) {
      return RtpMidiRejection{Reason::kBadPadding};
    }
    end -= padding;
  }
  // Points into the datagram, which must outlive the view.
  view.payload = datagram.subspan(begin, end - begin);
  return view;
}

void append_rtp_header(std::vector<std::uint8_t>& out, const RtpHeader& header) {
  // The low six bits stay zero: no padding, no extension and no CSRC entries.
  out.push_back(kRtpVersion << 6);
  out.push_back(static_cast<std::uint8_t>((header.marker ? kMarkerBit : 0) |
                                          (header.payload_type & kPayloadTypeMask)));
  big_endian::append(out, header.sequence);
  big_endian::append(out, header.timestamp);
  big_endian::append(out, header.ssrc);
}

}  // namespace quorvel
