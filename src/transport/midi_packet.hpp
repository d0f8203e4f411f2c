#pragma once
// MidiPacket: the one datagram format that engines exchange, for MIDI data, pings and
// pongs. Other engines produce and accept exactly these bytes; the layout below is a
// contract. All multi-byte integers are big-endian.
//
//  +------+-------+-----------+-------------+----------+--------------+-----+---------+-------+
//  | QRVL | 01 00 | sender_id | device_hash | sequence | timestamp_us |  n  | payload | CRC32 |
//  +------+-------+-----------+-------------+----------+--------------+-----+---------+-------+
//  0      4       6           22            26         30             38    40        40+n    44+n
//
//  offset  size  field                                        constant
//       0     4  magic, the ASCII bytes "QRVL"                kMagicOffset
//       4     2  protocol version, 0x01 0x00                  kVersionOffset
//       6    16  sender_id, UUID bytes in text-form order     kSenderIdOffset
//      22     4  device_hash                                  kDeviceHashOffset
//      26     4  sequence                                     kSequenceOffset
//      30     8  timestamp_us                                 kTimestampOffset
//      38     2  payload length n (low 16 bits)               kPayloadLengthOffset
//      40     n  payload                                      kPayloadOffset
//  40 + n     4  CRC-32 (zlib's) of bytes 0 .. 40 + n - 1
//
// device_hash 0xFFFFFFFE marks a ping (empty payload), 0xFFFFFFFF a pong (payload below);
// anything else is MIDI data for the port with that hash (one MIDI message).
// Pong payload: the pinging engine's 16-byte id, then three str8 texts (host name,
// version, build), each a length byte (at most 255) and that many UTF-8 bytes.
//
// Values of these types are plain data; the functions are pure and safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/machine.hpp"

namespace quorvel {

inline constexpr std::array<std::uint8_t, 4> kPacketMagic = {'Q', 'R', 'V', 'L'};
inline constexpr std::array<std::uint8_t, 2> kPacketVersion = {0x01, 0x00};

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = kMagicOffset + kPacketMagic.size();
inline constexpr std::size_t kSenderIdOffset = kVersionOffset + kPacketVersion.size();
inline constexpr std::size_t kDeviceHashOffset = kSenderIdOffset + std::tuple_size_v<Uuid>;
inline constexpr std::size_t kSequenceOffset = kDeviceHashOffset + 4;
inline constexpr std::size_t kTimestampOffset = kSequenceOffset + 4;
inline constexpr std::size_t kPayloadLengthOffset = kTimestampOffset + 8;
inline constexpr std::size_t kPayloadOffset = kPayloadLengthOffset + 2;
inline constexpr std::size_t kHeaderSize = kPayloadOffset;
inline constexpr std::size_t kChecksumSize = 4;
// Header and checksum: the size of a packet with an empty payload.
inline constexpr std::size_t kPacketOverhead = kHeaderSize + kChecksumSize;

static_assert(kVersionOffset == 4);
static_assert(kSenderIdOffset == 6);
static_assert(kDeviceHashOffset == 22);
static_assert(kSequenceOffset == 26);
static_assert(kTimestampOffset == 30);
static_assert(kPayloadLengthOffset == 38);
static_assert(kHeaderSize == 40);
static_assert(kPacketOverhead == 44);

// The largest UDP datagram over IPv4 (65,535 less the IP and UDP headers). A receiver
// reads whole datagrams, so every packet that fits one arrives intact; IP fragmentation
// carries the large ones across the LAN.
inline constexpr std::size_t kMaxDatagramSize = 65'507;
// The largest MIDI message one packet can carry. A sender refuses a larger one rather
// than send a packet that no receiver could take whole. (Engines that read at most 1,024
// bytes of a datagram take payloads of up to 980 bytes and reject longer packets.)
inline constexpr std::size_t kMaxPayloadSize = kMaxDatagramSize - kPacketOverhead;
static_assert(kMaxPayloadSize == 65'463);

inline constexpr std::size_t kPongIdSize = std::tuple_size_v<Uuid>;
inline constexpr std::size_t kMaxStr8Bytes = 255;

// The three texts a pong carries about the engine that answered.
struct PongTexts {
  std::string hostname;
  std::string version;
  std::string build;
};

struct MidiPacket {
  std::vector<std::uint8_t> payload;
  Uuid sender_id{};
  std::uint64_t timestamp_us = 0;
  std::uint32_t device_hash = 0;
  std::uint32_t sequence = 0;

  // The wire bytes: 44 + payload size, allocated at that size at once.
  std::vector<std::uint8_t> serialize() const;

  // A latency probe from `sender_id` (the engine's instance id), stamped now.
  static MidiPacket new_ping(const Uuid& sender_id);

  // The answer to a ping: `ping_sender_id` and the texts in the payload (each cut to 255
  // bytes), `responder_id` as sender, and the ping's own time stamp, unchanged.
  static MidiPacket new_pong(const Uuid& ping_sender_id, const Uuid& responder_id,
                             std::string_view hostname, std::string_view version,
                             std::string_view build, std::uint64_t ping_timestamp_us);

  // The texts of a pong payload; those from the first unreadable one on are empty.
  PongTexts parse_pong_data() const;

  bool operator==(const MidiPacket&) const = default;
};

// A packet as it lies in the datagram it came in: the fields of MidiPacket, with the
// payload a view into the datagram, valid as long as its bytes are.
struct PacketView {
  std::span<const std::uint8_t> payload;
  Uuid sender_id{};
  std::uint64_t timestamp_us = 0;
  std::uint32_t device_hash = 0;
  std::uint32_t sequence = 0;

  // A packet of its own (the payload copied).
  MidiPacket to_packet() const;
};

// Microseconds since the Unix epoch on the system clock, as wall_clock_us() reads it.
std::uint64_t current_timestamp_us();

// Writes one packet into `out`, replacing its contents. `out` keeps its capacity, so a
// caller that passes the same vector every time stops allocating once it has grown.
void write_packet(std::vector<std::uint8_t>& out, const Uuid& sender_id, std::uint32_t device_hash,
                  std::uint32_t sequence, std::uint64_t timestamp_us,
                  std::span<const std::uint8_t> payload);

// One str8 read from `bytes` at `pos`, of which the first `valid` bytes count: the text
// (ill-formed UTF-8 replaced by U+FFFD) and the position of the next field. Nothing when
// `pos` is not below `valid` or the text would run past it.
struct Str8 {
  std::string text;
  std::size_t next = 0;
};
std::optional<Str8> read_str(std::span<const std::uint8_t> bytes, std::size_t valid,
                             std::size_t pos);

// Why a datagram was dropped. Receivers never report it; it exists for tests.
struct PacketRejection {
  enum class Reason { kTooShort, kInvalidMagic, kCrcMismatch, kUnsupportedVersion, kBadLength };
  Reason reason;
  std::uint16_t version = 0;  // as read, for kUnsupportedVersion

  // "Packet too short", "Invalid magic", "CRC mismatch", "Unsupported version: 0x0200",
  // "Invalid MIDI data length".
  std::string text() const;
};

// Validates a received datagram (magic, checksum taken from its last four bytes,
// version, payload length, in that order) and decodes it. Bytes between the payload and
// the checksum are ignored.
std::variant<MidiPacket, PacketRejection> parse_datagram(std::span<const std::uint8_t> datagram);
// The same, allocating nothing: the packet's payload is a view into `datagram`.
std::variant<PacketView, PacketRejection> parse_datagram_view(
    std::span<const std::uint8_t> datagram);

}  // namespace quorvel
