// The wire format byte for byte, the validation of received datagrams, and the pong
// payload reader.

#include "transport/midi_packet.hpp"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "transport/crc32.hpp"
#include "transport/peer_response.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Reason = PacketRejection::Reason;

// 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b and 0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3.
constexpr Uuid kEngineA = {0x6F, 0x1C, 0x2A, 0x3B, 0x4D, 0x5E, 0x4F, 0x60,
                           0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B};
// Differs from kEngineA in all sixteen bytes, so a pong that swapped the pinging and the answering
// engine could not match its expected bytes.
constexpr Uuid kEngineB = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x4A, 0x6B,
                           0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3};
// Its eight bytes are all different, so a reversed or shifted timestamp shows up in the golden
// packets.
constexpr std::uint64_t kTimestamp = 1712345678901234;  // 0x0006155E8BEC6FF2

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The golden packets were laid out independently with Python:
//   b = b"QRVL" + b"\x01\x00" + sender + struct.pack(">IIQH", hash, seq, ts, len(p)) + p
//   b + struct.pack(">I", zlib.crc32(b))
TEST(MidiPacketLayout, MidiDataPacketByteForByte) {
  // Fields are set by name here. The brace-initialised packets further down rely on the
  // declaration order instead: payload, sender, timestamp, hash, sequence. The wire order differs:
  // hash and sequence come before the timestamp, and the payload comes last.
  MidiPacket packet;
  packet.payload = {0x90, 0x3C, 0x64};
  packet.sender_id = kEngineA;
  packet.timestamp_us = kTimestamp;
  packet.device_hash = 0xEC700469;  // device hash of "midi_sync"
  packet.sequence = 7;
  // Later tests count on these offsets: magic 0, version 4, sender 6, hash 22, sequence 26,
  // timestamp 30, length 38, payload 40, then the checksum. Numbers are big-endian.
  const Bytes expected = {0x51, 0x52, 0x56, 0x4C, 0x01, 0x00,              // "QRVL", version
                          0x6F, 0x1C, 0x2A, 0x3B, 0x4D, 0x5E, 0x4F, 0x60,  // sender_id
                          0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B,  //
                          0xEC, 0x70, 0x04, 0x69,                          // device_hash
                          0x00, 0x00, 0x00, 0x07,                          // sequence
                          0x00, 0x06, 0x15, 0x5E, 0x8B, 0xEC, 0x6F, 0xF2,  // timestamp_us
                          0x00, 0x03,                                      // payload length
                          0x90, 0x3C, 0x64,                                // note on
                          0x99, 0x41, 0x39, 0xC1};                         // CRC-32
  EXPECT_EQ(packet.serialize(), expected);
  // 40 bytes of header, 3 of payload and 4 of checksum make 47. A buffer grown by appending could
  // end up with spare capacity.
  EXPECT_EQ(packet.serialize().capacity(), 47u) << "allocated at its size at once";
}

TEST(MidiPacketLayout, PingByteForByte) {
  MidiPacket ping = MidiPacket::new_ping(kEngineB);
  EXPECT_EQ(ping.device_hash, 0xFFFFFFFEu);
  EXPECT_EQ(ping.sequence, 0u);
  EXPECT_TRUE(ping.payload.empty());
  // new_ping stamps the current time, which would change the bytes and the checksum from run to
  // run, so a fixed time replaces it.
  ping.timestamp_us = kTimestamp;
  const Bytes expected = {0x51, 0x52, 0x56, 0x4C, 0x01, 0x00,              // "QRVL", version
                          0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x4A, 0x6B,  // sender_id
                          0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3,  //
                          0xFF, 0xFF, 0xFF, 0xFE,                          // ping
                          0x00, 0x00, 0x00, 0x00,                          // sequence
                          0x00, 0x06, 0x15, 0x5E, 0x8B, 0xEC, 0x6F, 0xF2,  // timestamp_us
                          0x00, 0x00,                                      // empty payload
                          0xED, 0x15, 0x08, 0xAE};                         // CRC-32
  EXPECT_EQ(ping.serialize(), expected);
}

TEST(MidiPacketLayout, PongByteForByte) {
  // The payload is the 16-byte id of the pinging engine plus three strings of one length byte and
  // five characters: 16 + 3 * 6 = 34, or 0x22. The header names the answering engine and repeats
  // the ping's timestamp, from which PeerResponse::from_pong works out the round trip.
  const MidiPacket pong =
      MidiPacket::new_pong(kEngineA, kEngineB, "mac-b", "1.6.2", "27514", kTimestamp);
  const Bytes expected = {0x51, 0x52, 0x56, 0x4C, 0x01, 0x00,              // "QRVL", version
                          0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x4A, 0x6B,  // responder
                          0x9C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3,  //
                          0xFF, 0xFF, 0xFF, 0xFF,                          // pong
                          0x00, 0x00, 0x00, 0x00,                          // sequence
                          0x00, 0x06, 0x15, 0x5E, 0x8B, 0xEC, 0x6F, 0xF2,  // the ping's time
                          0x00, 0x22,                                      // 34 payload bytes
                          0x6F, 0x1C, 0x2A, 0x3B, 0x4D, 0x5E, 0x4F, 0x60,  // pinging engine
                          0x8A, 0x7B, 0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B,  //
                          0x05, 0x6D, 0x61, 0x63, 0x2D, 0x62,              // str8 "mac-b"
                          0x05, 0x31, 0x2E, 0x36, 0x2E, 0x32,              // str8 "1.6.2"
                          0x05, 0x32, 0x37, 0x35, 0x31, 0x34,              // str8 "27514"
                          0xCF, 0xAD, 0x16, 0xD3};                         // CRC-32
  EXPECT_EQ(pong.serialize(), expected);
  EXPECT_EQ(pong.sender_id, kEngineB);
  EXPECT_EQ(pong.timestamp_us, kTimestamp);
}

TEST(MidiPacketLayout, ChecksumIsZlibCrc32) {
  // The standard check value of CRC-32/ISO-HDLC.
  const Bytes digits = Text("123456789");
  // DatagramTest repairs checksums with crc32_of itself, so a wrong algorithm would go unnoticed
  // there. This value and the golden packets tie it to the outside definition.
  EXPECT_EQ(crc32_of(digits), 0xCBF43926u);
}

TEST(MidiPacketLayout, WritePacketReusesTheCallersBuffer) {
  Bytes buffer;
  const Bytes big(200, 0xF8);
  // This first packet takes 244 bytes, so the 47-byte one written next fits the existing storage.
  // The unchanged data pointer shows that nothing was reallocated, and the size of 47 that no
  // bytes of the longer packet are left behind it.
  write_packet(buffer, kEngineA, 1, 2, 3, big);
  const auto* storage = buffer.data();
  const Bytes note = {0x80, 0x3C, 0x00};
  write_packet(buffer, kEngineA, 1, 3, 4, note);
  EXPECT_EQ(buffer.size(), 47u);
  EXPECT_EQ(buffer.data(), storage);
  // The arguments 1, 3, 4 of write_packet are hash, sequence and timestamp, while the struct takes
  // the timestamp first; hence 4, 1, 3.
  MidiPacket expected{note, kEngineA, 4, 1, 3};
  EXPECT_EQ(buffer, expected.serialize());
}

TEST(MidiPacketLayout, PingIsStampedWithTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Reading the clock before and after the call brackets the stamp, so the test needs no
  // tolerance. A stamp in milliseconds or from a steady clock would normally fall outside the
  // bracket.
  const MidiPacket ping = MidiPacket::new_ping(kEngineA);
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(ping.timestamp_us, static_cast<std::uint64_t>(before));
  EXPECT_LE(ping.timestamp_us, static_cast<std::uint64_t>(after));
}

// Builds a valid datagram, damages it, and reads back what the parser makes of it.
class DatagramTest : public ::testing::Test {
 public:  // the verbs are used by the case table's lambdas
  // Starts over from a valid packet and discards earlier damage. A payload of n bytes gives a
  // datagram of n + 44.
  void Encode(Bytes payload) {
    MidiPacket packet{std::move(payload), kEngineA, kTimestamp, 0xEC700469, 9};
    datagram_ = packet.serialize();
  }
  // at() throws on an offset outside the datagram, so a mistaken offset in a case fails the test
  // instead of writing out of bounds.
  void SetByte(std::size_t at, std::uint8_t value) { datagram_.at(at) = value; }
  void FlipByte(std::size_t at) { datagram_.at(at) ^= 0x01; }
  // Moves the checksum up by one and leaves the length field alone, so the new byte lies beyond
  // the payload that the field describes. Needs at least four bytes in the datagram.
  void InsertBeforeChecksum(std::uint8_t value) { datagram_.insert(datagram_.end() - 4, value); }
  void Truncate(std::size_t size) { datagram_.resize(size); }
  // Recomputes the last four bytes over everything before them.
  void FixChecksum() {
    // Needs at least four bytes: with fewer, the unsigned subtraction would wrap to a huge offset.
    // After a cut to 43 bytes it gives 39, so bytes 39 to 42 become the checksum.
    const std::size_t at = datagram_.size() - 4;
    const std::uint32_t crc = htonl(crc32_of(std::span(datagram_).first(at)));
    // The offset depends on the payload size and need not be aligned for a 32-bit store, so the
    // value, already in network order, is copied bytewise.
    std::memcpy(datagram_.data() + at, &crc, 4);
  }
  // "accepted" or the rejection text.
  std::string Verdict() const {
    auto parsed = parse_datagram(datagram_);
    // The pointer refers into the local variant, so the text has to be taken before this function
    // returns.
    if (auto* rejection = std::get_if<PacketRejection>(&parsed)) {
      return rejection->text();
    }
    return "accepted";
  }
  // On a rejected datagram std::get throws std::bad_variant_access, which fails the test. Use
  // Verdict where a rejection is a possible outcome.
  MidiPacket Accepted() const { return std::get<MidiPacket>(parse_datagram(datagram_)); }

 protected:
  Bytes datagram_;
};

// The steps are minimum size, magic, checksum, version, length field. Where a case damages two
// things, the verdict shows which step comes first; cases for steps behind the checksum must
// repair it, or they would stop at "CRC mismatch".
TEST_F(DatagramTest, ValidationStepsInOrder) {
  const Bytes kNoteOn = {0x90, 0x3C, 0x64};
  struct Case {
    const char* what;
    std::function<void(DatagramTest&)> damage;
    const char* verdict;
  };
  const Case kCases[] = {
      {"untouched", [](DatagramTest&) {}, "accepted"},
      // Too short, whatever the content.
      {"43 bytes of a packet", [](DatagramTest& t) { t.Truncate(43); }, "Packet too short"},
      {"43 bytes, checksum fixed",
       [](DatagramTest& t) {
         // The cut comes before the repair, because the checksum must cover the shortened
         // datagram. Even with a matching checksum, 43 bytes stay below the minimum of 44.
         t.Truncate(43);
         t.FixChecksum();
       },
       "Packet too short"},
      {"empty", [](DatagramTest& t) { t.Truncate(0); }, "Packet too short"},
      // Magic before checksum: a damaged magic is reported as such either way.
      {"magic QRVM", [](DatagramTest& t) { t.SetByte(3, 'M'); }, "Invalid magic"},
      {"magic qrvl, checksum fixed",
       [](DatagramTest& t) {
         // A lower-case letter is enough to fail, so the magic is compared exactly, and a correct
         // checksum does not rescue it.
         t.SetByte(0, 'q');
         t.FixChecksum();
       },
       "Invalid magic"},
      // Checksum.
      {"payload byte flipped", [](DatagramTest& t) { t.FlipByte(41); }, "CRC mismatch"},
      {"sender byte flipped", [](DatagramTest& t) { t.FlipByte(10); }, "CRC mismatch"},
      {"checksum byte flipped", [](DatagramTest& t) { t.FlipByte(46); }, "CRC mismatch"},
      {"one byte cut off the end", [](DatagramTest& t) { t.Truncate(46); }, "CRC mismatch"},
      {"bad version and bad checksum: checksum first", [](DatagramTest& t) { t.SetByte(4, 0x02); },
       "CRC mismatch"},
      // Version, only 0x01 0x00.
      {"version 0x00 0x01 (little-endian 1)",
       [](DatagramTest& t) {
         // The two version bytes swapped. The text prints them in wire order, first byte high, so
         // 0x00 0x01 reads as 0x0001.
         t.SetByte(4, 0x00);
         t.SetByte(5, 0x01);
         t.FixChecksum();
       },
       "Unsupported version: 0x0001"},
      {"version 0x02 0x00",
       [](DatagramTest& t) {
         t.SetByte(4, 0x02);
         t.FixChecksum();
       },
       "Unsupported version: 0x0200"},
      {"version 0xAB 0xCD",
       [](DatagramTest& t) {
         t.SetByte(4, 0xAB);
         t.SetByte(5, 0xCD);
         t.FixChecksum();
       },
       "Unsupported version: 0xabcd"},
      // Payload length against the datagram.
      {"length 4 for 3 bytes",
       [](DatagramTest& t) {
         // A length of 4 would need 4 + 44 = 48 bytes, and the datagram has 47.
         t.SetByte(39, 4);
         t.FixChecksum();
       },
       "Invalid MIDI data length"},
      {"length 0xFFFF",
       [](DatagramTest& t) {
         t.SetByte(38, 0xFF);
         t.SetByte(39, 0xFF);
         t.FixChecksum();
       },
       "Invalid MIDI data length"},
      {"length 2 for 3 bytes: the rest is ignored",
       [](DatagramTest& t) {
         // 2 + 44 = 46 fits into 47 bytes. The third payload byte becomes filler, but the checksum
         // still covers it, since it is read from the last four bytes and not from behind the
         // named payload.
         t.SetByte(39, 2);
         t.FixChecksum();
       },
       "accepted"},
      {"extra byte before the checksum, checksum fixed",
       [](DatagramTest& t) {
         // The payload ends where the length field says, so the 0xAA is ignored once the checksum
         // includes it. Without the repair the next case fails, which shows that filler is
         // checksummed too.
         t.InsertBeforeChecksum(0xAA);
         t.FixChecksum();
       },
       "accepted"},
      {"extra byte before the checksum, checksum not fixed",
       [](DatagramTest& t) { t.InsertBeforeChecksum(0xAA); }, "CRC mismatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Encoding anew for each case keeps the damage of one row out of the next.
    Encode(kNoteOn);
    c.damage(*this);
    EXPECT_EQ(Verdict(), c.verdict);
  }
}

TEST_F(DatagramTest, AcceptedPacketReadsBackEveryField) {
  Encode({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  // The filler sits between payload and checksum at offset 46. The payload must come back as six
  // bytes without the 0x55, and the header fields must be unaffected.
  InsertBeforeChecksum(0x55);
  FixChecksum();
  const MidiPacket packet = Accepted();
  EXPECT_EQ(packet.payload, (Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
  EXPECT_EQ(packet.sender_id, kEngineA);
  EXPECT_EQ(packet.timestamp_us, kTimestamp);
  EXPECT_EQ(packet.device_hash, 0xEC700469u);
  EXPECT_EQ(packet.sequence, 9u);
}

TEST_F(DatagramTest, EmptyPayloadIsA44BytePacket) {
  // The smallest valid packet: 4 + 2 + 16 + 4 + 4 + 8 + 2 bytes of header and 4 of checksum.
  Encode({});
  EXPECT_EQ(datagram_.size(), 44u);
  EXPECT_EQ(datagram_[38], 0);
  EXPECT_EQ(datagram_[39], 0);
  EXPECT_EQ(Accepted().payload, Bytes{});
}

TEST_F(DatagramTest, EveryShortDatagramIsTooShort) {
  Encode({});
  // A separate copy is needed because the loop overwrites datagram_. The prefixes of 0 to 43 bytes
  // start with valid content, so size alone must reject them.
  const Bytes whole = datagram_;
  for (std::size_t length = 0; length < 44; ++length) {
    datagram_.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(Verdict(), "Packet too short") << length;
  }
}

TEST_F(DatagramTest, WholeDatagramsUpToTheUdpMaximumAreAccepted) {
  // Past the 1,024 bytes that engines of the old limit read, and at the largest payload
  // one datagram can carry.
  for (const std::size_t payload : {std::size_t{981}, std::size_t{16'000}, kMaxPayloadSize}) {
    // 981 bytes of payload make a datagram of 1,025, one past the old limit.
    Encode(Bytes(payload, 0x42));
    EXPECT_EQ(datagram_.size(), payload + 44);
    EXPECT_EQ(Accepted().payload, Bytes(payload, 0x42)) << payload;
  }
  // Checks the datagram left by the last round: the largest payload plus the 44 bytes around it
  // must be exactly the largest datagram.
  EXPECT_EQ(datagram_.size(), kMaxDatagramSize);
}

TEST_F(DatagramTest, OddSizedDatagramsAreRejectedWithoutHarm) {
  datagram_.assign(1, 0x51);
  EXPECT_EQ(Verdict(), "Packet too short");
  datagram_.assign(65'535, 0xA5);  // more than any UDP datagram; nothing in it is a packet
  EXPECT_EQ(Verdict(), "Invalid magic");
  // With the magic in place the parser gets one step further and compares the last four bytes,
  // still 0xA5, with the computed checksum.
  std::copy(kPacketMagic.begin(), kPacketMagic.end(), datagram_.begin());
  EXPECT_EQ(Verdict(), "CRC mismatch");
}

TEST_F(DatagramTest, LengthFieldHoldsTheLow16Bits) {
  // 65,541 is 0x10005, and the two length bytes keep 0x0005. Encoding does not refuse such a
  // payload, so keeping within kMaxPayloadSize is up to the caller.
  Encode(Bytes(65536 + 5, 0x11));
  EXPECT_EQ(datagram_[38], 0x00);
  EXPECT_EQ(datagram_[39], 0x05);
  EXPECT_EQ(Accepted().payload.size(), 5u) << "the rest counts as ignored filler";
}

// Builds a pong payload by hand: the 16-byte id, then the parts as given. A part is a length byte
// and its characters, and nothing checks that the two agree, so cases can claim more than they
// hold.
Bytes PongPayload(std::initializer_list<Bytes> parts) {
  Bytes payload(kEngineA.begin(), kEngineA.end());
  for (const Bytes& part : parts) {
    payload.insert(payload.end(), part.begin(), part.end());
  }
  return payload;
}

TEST(PongPayload, ReadsBackAsWritten) {
  const MidiPacket pong =
      MidiPacket::new_pong(kEngineB, kEngineA, "Studio Mac \u00E9", "1.6.2", "27514", 5);
  const PongTexts texts = pong.parse_pong_data();
  EXPECT_EQ(texts.hostname, "Studio Mac \u00E9");
  EXPECT_EQ(texts.version, "1.6.2");
  EXPECT_EQ(texts.build, "27514");
  EXPECT_TRUE(std::equal(kEngineB.begin(), kEngineB.end(), pong.payload.begin()));
}

TEST(PongPayload, DamagedPayloadsReadAsTheRulesSay) {
  struct Case {
    const char* what;
    Bytes payload;
    PongTexts expected;
  };
  // Reading stops at the first string that does not fit: it and those after it stay empty, and
  // those before it are kept. A cut string gives nothing rather than its beginning, as with a
  // build of length 3 and one byte left. In 0xC3 0x28 just the lead byte is replaced, and the
  // parenthesis survives.
  const Case kCases[] = {
      {"shorter than the id", Bytes(15, 0x03), {"", "", ""}},
      {"exactly the id", PongPayload({}), {"", "", ""}},
      {"first length past the end", PongPayload({{9, 'h', 'o', 's', 't'}}), {"", "", ""}},
      {"first length past the end, later strings whole",
       PongPayload({{200}, {1, 'v'}, {1, 'b'}}),
       {"", "", ""}},
      {"build cut short", PongPayload({{1, 'h'}, {1, 'v'}, {3, 'b'}}), {"h", "v", ""}},
      {"build missing", PongPayload({{1, 'h'}, {1, 'v'}}), {"h", "v", ""}},
      {"empty strings", PongPayload({{0}, {0}, {0}}), {"", "", ""}},
      {"trailing bytes ignored",
       PongPayload({{1, 'h'}, {1, 'v'}, {1, 'b'}, {7, 7}}),
       {"h", "v", "b"}},
      {"invalid UTF-8 replaced",
       PongPayload({{3, 'a', 0xFF, 'b'}, {2, 0xC3, 0x28}, {1, 0x80}}),
       {"a\uFFFDb", "\uFFFD(", "\uFFFD"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MidiPacket pong;
    pong.payload = c.payload;
    const PongTexts texts = pong.parse_pong_data();
    EXPECT_EQ(texts.hostname, c.expected.hostname);
    EXPECT_EQ(texts.version, c.expected.version);
    EXPECT_EQ(texts.build, c.expected.build);
  }
}

TEST(PongPayload, LongTextsAreCutAfter255Bytes) {
  const std::string ascii(300, 'h');
  MidiPacket pong = MidiPacket::new_pong(kEngineB, kEngineA, ascii, "1.6.2", "27514", 0);
  // The length byte follows the 16-byte id and holds at most 255. The cut must shorten the text
  // along with it, or the version and build behind it would be read from the wrong place.
  EXPECT_EQ(pong.payload[16], 255);
  EXPECT_EQ(pong.parse_pong_data().hostname, ascii.substr(0, 255));
  EXPECT_EQ(pong.parse_pong_data().build, "27514");

  // 150 two-byte characters: the cut falls inside the 128th, whose lead byte reads back
  // as a replacement character.
  std::string accented;
  for (int i = 0; i < 150; ++i) {
    accented += "\u00E9";
  }
  pong = MidiPacket::new_pong(kEngineB, kEngineA, accented, "1.6.2", "27514", 0);
  std::string expected;
  // 127 characters fill 254 bytes, and byte 255 is the lead byte of the next one.
  for (int i = 0; i < 127; ++i) {
    expected += "\u00E9";
  }
  EXPECT_EQ(pong.parse_pong_data().hostname, expected + "\uFFFD");
}

TEST(ReadStr, BoundsAndPositions) {
  // Three strings in a row: "hi" at 0, an empty one at 3, and one at 4 that claims five characters
  // but has one.
  const Bytes buffer = {2, 'h', 'i', 0, 5, 'x'};
  struct Case {
    std::size_t valid;
    std::size_t pos;
    std::optional<std::string> text;
    // The position after the string, pos + 1 + length: 0 + 1 + 2 = 3 for "hi". Rows without a text
    // hold 0 here, which is not compared.
    std::size_t next;
  };
  const Case kCases[] = {
      {6, 0, "hi", 3},
      {3, 0, "hi", 3},           // exactly fits the valid bytes
      {2, 0, std::nullopt, 0},   // runs past the valid bytes
      {6, 3, "", 4},             // empty string
      {6, 4, std::nullopt, 0},   // length 5 with one byte left
      {6, 6, std::nullopt, 0},   // position at the end
      {6, 99, std::nullopt, 0},  // position far past the end
      {0, 0, std::nullopt, 0},
      {100, 4, std::nullopt, 0},  // a count beyond the buffer reads no further than it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "valid " << c.valid << " pos " << c.pos);
    const auto read = read_str(buffer, c.valid, c.pos);
    // Must stop the test on a mismatch, since the expected text is dereferenced below and may be
    // empty.
    ASSERT_EQ(read.has_value(), c.text.has_value());
    if (read) {
      EXPECT_EQ(read->text, *c.text);
      EXPECT_EQ(read->next, c.next);
    }
  }
}

TEST(PeerResponse, FromPongCarriesTextsSourceAndRoundTrip) {
  // The ping's send time is 1,000,000, so arrival at 1,002,500 gives 2,500 microseconds. At
  // 999,999 a plain unsigned subtraction would wrap to a huge number, and the result must be 0.
  const MidiPacket pong =
      MidiPacket::new_pong(kEngineA, kEngineB, "mac-b", "1.6.2", "27514", 1'000'000);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(47910);
  ::inet_pton(AF_INET, "10.77.1.2", &source.sin_addr);

  EXPECT_EQ(PeerResponse::from_pong(pong, source, 1'002'500),
            (PeerResponse{"mac-b", "10.77.1.2", "1.6.2", "27514", 2'500}));
  EXPECT_EQ(PeerResponse::from_pong(pong, source, 999'999).rtt_us, 0u)
      << "a clock that went backwards gives no negative round trip";

  // Texts from another machine reach the latency report one line each, no control byte.
  const MidiPacket hostile =
      MidiPacket::new_pong(kEngineA, kEngineB, "mac\n\x1b[2J", "1\r6", "\xff\u009b", 1'000'000);
  // The newline, escape and carriage return become one replacement character each, and the
  // harmless "[2J" stays. In the build text the invalid byte 0xFF is replaced while decoding, and
  // the control character U+009B when the line is made printable.
  EXPECT_EQ(PeerResponse::from_pong(hostile, source, 1'000'000),
            (PeerResponse{"mac\uFFFD\uFFFD[2J", "10.77.1.2", "1\uFFFD6", "\uFFFD\uFFFD", 0}));
}

}  // namespace
}  // namespace quorvel
