/*
 * Turns packets into datagrams and back: a fixed header, the payload, then a CRC-32 over
 * everything before it, with integers in big-endian order. write_packet lays out the bytes and
 * serialize wraps it for a packet object. In the other direction parse_datagram_view validates a
 * datagram and returns a view into its bytes, which parse_datagram copies into a packet that owns
 * its payload. A pong answers a ping by carrying back its sender id and timestamp, followed by
 * three length-prefixed texts that parse_pong_data recovers through read_str.
 */
#include "transport/midi_packet.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "base/wall_clock.hpp"
#include "transport/crc32.hpp"
#include "transport/device_hash.hpp"

namespace quorvel {
namespace {

// The put and get helpers shift values instead of copying memory, so the result doesn't depend on
// the host's byte order. They check no bounds: the caller provides the 2, 4 or 8 bytes.
void put_be16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put_be32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

void put_be64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
}

std::uint16_t get_be16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t get_be32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // Each round moves the earlier bytes up by eight bits: 00 00 01 02 becomes 0x0102, or 258.
    value = (value << 8) | at[i];
  }
  return value;
}

std::uint64_t get_be64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | at[i];
  }
  return value;
}

// Writes min(size, 255) and that many bytes; a longer text is cut after its 255th byte,
// even inside a multi-byte character.
void append_str8(std::vector<std::uint8_t>& out, std::string_view text) {
  // Without this cap a 300-byte text would store 44 as its length, and a reader would look for the
  // next text in the middle of this one.
  const std::size_t length = std::min(text.size(), kMaxStr8Bytes);
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

std::uint64_t current_timestamp_us() { return wall_clock_us(); }

// Reuses the capacity of out, so a caller that keeps one buffer avoids repeated allocation. The
// payload must not point into out, which is cleared before the payload is copied.
void write_packet(std::vector<std::uint8_t>& out, const Uuid& sender_id, std::uint32_t device_hash,
                  std::uint32_t sequence, std::uint64_t timestamp_us,
                  std::span<const std::uint8_t> payload) {
  const std::size_t checksum_offset = kHeaderSize + payload.size();
  out.clear();
  out.resize(checksum_offset + kChecksumSize);
  std::uint8_t* p = out.data();
  std::copy(kPacketMagic.begin(), kPacketMagic.end(), p + kMagicOffset);
  std::copy(kPacketVersion.begin(), kPacketVersion.end(), p + kVersionOffset);
  std::copy(sender_id.begin(), sender_id.end(), p + kSenderIdOffset);
  put_be32(p + kDeviceHashOffset, device_hash);
  put_be32(p + kSequenceOffset, sequence);
  put_be64(p + kTimestampOffset, timestamp_us);
  // The field has 16 bits, so it gives the true length for payloads up to 65,535 bytes.
  put_be16(p + kPayloadLengthOffset, static_cast<std::uint16_t>(payload.size() & 0xFFFF));
  std::copy(payload.begin(), payload.end(), p + kPayloadOffset);
  // Must come last, since it covers every byte already written before it.
  put_be32(p + checksum_offset, crc32_of(std::span(p, checksum_offset)));
}

std::vector<std::uint8_t> MidiPacket::serialize() const {
  std::vector<std::uint8_t> bytes;
  write_packet(bytes, sender_id, device_hash, sequence, timestamp_us, payload);
  return bytes;
}

MidiPacket MidiPacket::new_ping(const Uuid& sender_id) {
  MidiPacket ping;
  ping.sender_id = sender_id;
  ping.device_hash = kPingDeviceHash;
  ping.timestamp_us = current_timestamp_us();
  return ping;
}

MidiPacket MidiPacket::new_pong(const Uuid& ping_sender_id, const Uuid& responder_id,
                                std::string_view hostname, std::string_view version,
                                std::string_view build, std::uint64_t ping_timestamp_us) {
  MidiPacket pong;
  // The 3 stands for the length bytes of the three texts. Reserving the total up front spares the
  // appends below from reallocating.
  pong.payload.reserve(kPongIdSize + 3 + std::min(hostname.size(), kMaxStr8Bytes) +
                       std::min(version.size(), kMaxStr8Bytes) +
                       std::min(build.size(), kMaxStr8Bytes));
  // The order of id, hostname, version and build must match the one parse_pong_data reads.
  pong.payload.assign(ping_sender_id.begin(), ping_sender_id.end());
  append_str8(pong.payload, hostname);
  append_str8(pong.payload, version);
  append_str8(pong.payload, build);
  pong.sender_id = responder_id;
  pong.device_hash = kPongDeviceHash;
  // The ping's own time goes back unchanged, so its sender can measure the round trip without the
  // two clocks agreeing.
  pong.timestamp_us = ping_timestamp_us;
  return pong;
}

// Doesn't check that the packet is a pong; that is up to the caller. Texts that can't be read keep
// their initial value.
PongTexts MidiPacket::parse_pong_data() const {
  PongTexts texts;
  if (payload.size() < kPongIdSize) {
    return texts;
  }
  const auto rest = std::span(payload).subspan(kPongIdSize);
  std::size_t pos = 0;
  // A failed read leaves the position, so every later read fails too.
  for (std::string* field : {&texts.hostname, &texts.version, &texts.build}) {
    // For 02 68 69 01 31 after the id, hostname is "hi" and the position moves to 3, version is
    // "1" and it moves to 5, and build finds no bytes left.
    if (auto read = read_str(rest, rest.size(), pos)) {
      *field = std::move(read->text);
      pos = read->next;
    }
  }
  return texts;
}

std::optional<Str8> read_str(std::span<const std::uint8_t> bytes, std::size_t valid,
                             std::size_t pos) {
  // A caller's count larger than the span can't lead to a read past its end.
  valid = std::min(valid, bytes.size());
  if (pos >= valid) {
    return std::nullopt;
  }
  const std::size_t length = bytes[pos];
  const std::size_t next = pos + 1 + length;
  // A text may end exactly at valid: with three valid bytes and pos 0, a length of 2 is accepted
  // and a length of 3 is refused.
  if (next > valid) {
    return std::nullopt;
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data() + pos + 1), length);
  // next counts the bytes as received, because decoding can change the length of the text.
  return Str8{decode_utf8_lossy(raw), next};
}

std::string PacketRejection::text() const {
  switch (reason) {
    case Reason::kTooShort:
      return "Packet too short";
    case Reason::kInvalidMagic:
      return "Invalid magic";
    case Reason::kCrcMismatch:
      return "CRC mismatch";
    case Reason::kUnsupportedVersion: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(version));
      return std::string("Unsupported version: 0x") + hex;
    }
    case Reason::kBadLength:
      return "Invalid MIDI data length";
  }
  return "Unknown rejection";
}

MidiPacket PacketView::to_packet() const {
  // Copies the payload, so the packet may outlive the datagram. The designated initializers have
  // to follow the declaration order of the members.
  return MidiPacket{.payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                    .sender_id = sender_id,
                    .timestamp_us = timestamp_us,
                    .device_hash = device_hash,
                    .sequence = sequence};
}

std::variant<MidiPacket, PacketRejection> parse_datagram(std::span<const std::uint8_t> datagram) {
  auto parsed = parse_datagram_view(datagram);
  if (const auto* view = std::get_if<PacketView>(&parsed)) {
    return view->to_packet();
  }
  return std::get<PacketRejection>(parsed);
}

// The payload of the returned view points into the datagram, which must stay alive and unchanged
// while the view is used.
std::variant<PacketView, PacketRejection> parse_datagram_view(
    std::span<const std::uint8_t> datagram) {
  using Reason = PacketRejection::Reason;
  const std::size_t length = datagram.size();
  // Everything below reads at fixed offsets and relies on this minimum. A datagram of exactly this
  // size has an empty payload.
  if (length < kPacketOverhead) {
    return PacketRejection{Reason::kTooShort};
  }
  const std::uint8_t* p = datagram.data();
  if (!std::equal(kPacketMagic.begin(), kPacketMagic.end(), p + kMagicOffset)) {
    return PacketRejection{Reason::kInvalidMagic};
  }
  // The checksum is always the datagram's last four bytes, wherever the payload ends.
  const std::size_t checksum_offset = length - kChecksumSize;
  // Checked before the version, so a damaged version field is reported as a CRC mismatch and not
  // as an unsupported version.
  if (get_be32(p + checksum_offset) != crc32_of(datagram.first(checksum_offset))) {
    return PacketRejection{Reason::kCrcMismatch};
  }
  if (!std::equal(kPacketVersion.begin(), kPacketVersion.end(), p + kVersionOffset)) {
    return PacketRejection{Reason::kUnsupportedVersion, get_be16(p + kVersionOffset)};
  }
  const std::size_t payload_length = get_be16(p + kPayloadLengthOffset);
  // Only a datagram too short for its stated payload is refused. Extra bytes between payload and
  // checksum are covered by the CRC but left out of the view.
  if (length < payload_length + kPacketOverhead) {
    return PacketRejection{Reason::kBadLength};
  }
  PacketView packet;
  std::copy_n(p + kSenderIdOffset, packet.sender_id.size(), packet.sender_id.begin());
  packet.device_hash = get_be32(p + kDeviceHashOffset);
  packet.sequence = get_be32(p + kSequenceOffset);
  packet.timestamp_us = get_be64(p + kTimestampOffset);
  packet.payload = datagram.subspan(kPayloadOffset, payload_length);
  return packet;
}

}  // namespace quorvel
