/*
 * Turns a datagram into a view whose command list is known to be well formed. read_rtp_packet
 * strips the RTP framing, the first payload octet and LEN bound the list, a trial walk checks the
 * commands, and the journal is measured last. Each stage relies on the lengths checked before it,
 * so the order matters.
 */
#include "session/rtp_midi_packet.hpp"

#include "session/recovery_journal.hpp"

namespace quorvel {
namespace {

using Reason = RtpMidiRejection::Reason;

constexpr std::uint8_t kLongHeaderBit = 0x80;
constexpr std::uint8_t kJournalBit = 0x40;
constexpr std::uint8_t kFirstDeltaBit = 0x20;
constexpr std::uint8_t kPhantomBit = 0x10;
constexpr std::uint8_t kLengthMask = 0x0F;

}  // namespace

Result<RtpMidiPacket, RtpMidiRejection> RtpMidiPacket::parse(
    std::span<const std::uint8_t> datagram) {
  auto rtp = read_rtp_packet(datagram);
  if (!rtp) {
    return rtp.error();
  }
  const std::span<const std::uint8_t> payload = rtp->payload;
  if (payload.empty()) {
    return RtpMidiRejection{Reason::kTooShort};
  }
  RtpMidiPacket packet;
  packet.rtp_ = rtp->header;
  const std::uint8_t flags = payload[0];
  MidiCommandSection& section = packet.section_;
  section.long_header = (flags & kLongHeaderBit) != 0;
  section.journal = (flags & kJournalBit) != 0;
  section.first_delta = (flags & kFirstDeltaBit) != 0;
  section.phantom_status = (flags & kPhantomBit) != 0;
  section.list_size = flags & kLengthMask;
  std::size_t header_size = 1;
  if (section.long_header) {
    if (payload.size() < 2) {
      return RtpMidiRejection{Reason::kTooShort};
    }
    // The low nibble of the first octet is the high part of LEN: 0x8F, 0xFF gives (0x0F << 8) |
    // 0xFF = 4,095.
    section.list_size = (section.list_size << 8) | payload[1];
    header_size = 2;
  }
  // header_size is at most payload.size() here, so the subtraction cannot wrap and both subspan
  // calls below stay in bounds.
  if (section.list_size > payload.size() - header_size) {
    return RtpMidiRejection{Reason::kListOverrun};
  }
  packet.list_ = payload.subspan(header_size, section.list_size);

  MidiListCursor cursor = packet.commands();
  // The commands are discarded; the loop only drives the cursor to the end or to its first fault.
  while (cursor.next()) {
  }
  if (const auto fault = cursor.fault()) {
    return RtpMidiRejection{*fault};
  }
  if (section.journal) {
    const auto journal = recovery_journal_size(payload.subspan(header_size + section.list_size));
    if (!journal) {
      return RtpMidiRejection{Reason::kJournalOverrun};
    }
    packet.journal_size_ = *journal;
  }
  return packet;
}

}  // namespace quorvel
