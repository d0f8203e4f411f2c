// Reading RTP MIDI packets: the codings RFC 6295 lays out (the one- and two-octet
// command section headers, the four delta-time forms, running status, real time inside
// other commands, the System Exclusive segment forms, the recovery journal's headers),
// and malformed packets, which are refused whole without a read outside the datagram.

#include "session/rtp_midi_packet.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "session/sysex_assembler.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = RtpMidiCommand::Kind;
using Reason = RtpMidiRejection::Reason;

// What a command came out as, held on to after the cursor moved on.
struct Command {
  Kind kind;
  // An owned copy, because Read parses a local buffer that is gone by the time a test compares the
  // result.
  Bytes bytes;
  // Counted from the packet's timestamp and not from the previous command, so deltas add up: in
  // the two-octet delta case the third command is at 0x80 + 0x123.
  std::uint32_t offset;
  bool operator==(const Command&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Command. Without it a failed comparison would show the struct as raw bytes.
void PrintTo(const Command& command, std::ostream* out) {
  *out << (command.kind == Kind::kSysex ? "sysex " : "message ")
       << ::testing::PrintToString(command.bytes) << " at +" << command.offset;
}

// The default offset of 0 stands for a command at the packet's own timestamp, either because it
// comes first with Z clear or because the deltas up to it are all 0.
Command Message(Bytes bytes, std::uint32_t offset = 0) {
  return {Kind::kMessage, std::move(bytes), offset};
}
// The bytes are a segment as coded, with its opening and closing octets, so a middle segment is
// written {0xF7, ..., 0xF0}. Joining segments is left to SysexAssembler, which the last test
// brings in.
Command Sysex(Bytes bytes, std::uint32_t offset = 0) {
  return {Kind::kSysex, std::move(bytes), offset};
}

// V=2, M=1, payload type 97, sequence 0x1234, timestamp 0x00010000, SSRC 0xF519AEB9.
const Bytes kRtpHeader = {0x80, 0xE1, 0x12, 0x34, 0x00, 0x01, 0x00, 0x00, 0xF5, 0x19, 0xAE, 0xB9};

// kRtpHeader has P, X and CC all clear, so the payload starts at byte 12 and runs to the end of
// the datagram. Cases that need other header bits have to spell out the whole datagram instead.
Bytes Rtp(const Bytes& payload) {
  Bytes datagram = kRtpHeader;
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

// The commands of `datagram`, read from a copy of exactly its size, so that a read past
// its end is one that AddressSanitizer sees.
std::variant<std::vector<Command>, RtpMidiRejection> Read(const Bytes& datagram) {
  const Bytes exact(datagram.begin(), datagram.end());
  auto packet = RtpMidiPacket::parse(exact);
  // A refusal comes back as the other alternative of the variant, so a test can tell an accepted
  // packet with an empty list from a rejected one.
  if (!packet) {
    return packet.error();
  }
  std::vector<Command> commands;
  // The packet is a view into exact, so the commands are copied out here, while that buffer is
  // still alive.
  packet->for_each_command([&](const RtpMidiCommand& command) {
    commands.push_back(
        {command.kind, Bytes(command.bytes.begin(), command.bytes.end()), command.offset});
  });
  return commands;
}

struct ReadCase {
  std::string name;
  Bytes payload;  // after the RTP header
  // In the order they are handed out, which can differ from the order of the octets: for 0x90,
  // 0x3C, 0xF8, 0x64 the 0xF8 comes before the note on it interrupts.
  std::vector<Command> expected;
};

// Every case ends where its last part ends, so that any shorter datagram is refused.
const ReadCase kReadCases[] = {
    // Command section headers: one octet for up to 15 list octets, two for more
    {"empty list", {0x00}, {}},
    {"short header", {0x03, 0x90, 0x3C, 0x64}, {Message({0x90, 0x3C, 0x64})}},
    {"long header, short list", {0x80, 0x03, 0x90, 0x3C, 0x64}, {Message({0x90, 0x3C, 0x64})}},
    {"long header, 19 octets",
     {0x80, 0x13, 0x90, 0x3C, 0x64, 0x00, 0x90, 0x3E, 0x64, 0x00, 0x90,
      0x40, 0x64, 0x00, 0x90, 0x41, 0x64, 0x00, 0x90, 0x43, 0x64},
     {Message({0x90, 0x3C, 0x64}), Message({0x90, 0x3E, 0x64}), Message({0x90, 0x40, 0x64}),
      Message({0x90, 0x41, 0x64}), Message({0x90, 0x43, 0x64})}},
    {"P: the first status octet was running status at the sender",
     {0x13, 0x90, 0x3C, 0x64},
     {Message({0x90, 0x3C, 0x64})}},
    // Delta times
    {"Z clear: the first command is at the timestamp, the next has a delta",
     {0x07, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x00},
     {Message({0x90, 0x3C, 0x64}), Message({0x80, 0x3C, 0x00}, 10)}},
    {"Z set: the first command has a delta",
     {0x24, 0x05, 0x90, 0x3C, 0x64},
     {Message({0x90, 0x3C, 0x64}, 5)}},
    {"two-octet delta",
     {0x07, 0xF8, 0x81, 0x00, 0xF8, 0x82, 0x23, 0xF8},
     {Message({0xF8}), Message({0xF8}, 0x80), Message({0xF8}, 0x80 + 0x123)}},
    {"three-octet delta", {0x24, 0x81, 0x80, 0x00, 0xFA}, {Message({0xFA}, 0x4000)}},
    {"four-octet delta", {0x25, 0xFF, 0xFF, 0xFF, 0x7F, 0xFC}, {Message({0xFC}, 0x0FFFFFFF)}},
    {"a delta time with nothing after it closes the list",
     {0x04, 0x90, 0x3C, 0x64, 0x05},
     {Message({0x90, 0x3C, 0x64})}},
    // Running status
    {"note ons under running status",
     {0x09, 0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64, 0x01, 0x40, 0x00},
     {Message({0x90, 0x3C, 0x64}), Message({0x90, 0x3E, 0x64}), Message({0x90, 0x40, 0x00}, 1)}},
    {"one data octet under running status",
     {0x06, 0xC3, 0x05, 0x00, 0x06, 0x00, 0x07},
     {Message({0xC3, 0x05}), Message({0xC3, 0x06}), Message({0xC3, 0x07})}},
    {"real time keeps running status",
     {0x08, 0xB0, 0x07, 0x7F, 0x00, 0xF8, 0x00, 0x0A, 0x40},
     {Message({0xB0, 0x07, 0x7F}), Message({0xF8}), Message({0xB0, 0x0A, 0x40})}},
    {"a new status octet replaces it",
     {0x0A, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00, 0x00, 0x3E, 0x00},
     {Message({0x90, 0x3C, 0x64}), Message({0x80, 0x3C, 0x00}), Message({0x80, 0x3E, 0x00})}},
    // System common and real time
    {"system common",
     {0x0B, 0xF1, 0x23, 0x00, 0xF2, 0x10, 0x20, 0x00, 0xF3, 0x02, 0x00, 0xF6},
     {Message({0xF1, 0x23}), Message({0xF2, 0x10, 0x20}), Message({0xF3, 0x02}), Message({0xF6})}},
    {"real time",
     {0x09, 0xF8, 0x00, 0xFA, 0x00, 0xFB, 0x00, 0xFC, 0x00, 0xFE},
     {Message({0xF8}), Message({0xFA}), Message({0xFB}), Message({0xFC}), Message({0xFE})}},
    {"real time inside a note on comes first",
     {0x04, 0x90, 0x3C, 0xF8, 0x64},
     {Message({0xF8}), Message({0x90, 0x3C, 0x64})}},
    {"real time inside running status",
     {0x08, 0x90, 0x3C, 0x64, 0x00, 0x3E, 0xFE, 0xF8, 0x64},
     {Message({0x90, 0x3C, 0x64}), Message({0xFE}), Message({0xF8}), Message({0x90, 0x3E, 0x64})}},
    {"undefined real time is read past",
     {0x06, 0xF9, 0x00, 0x90, 0x3C, 0xFD, 0x64},
     {Message({0x90, 0x3C, 0x64})}},
    // System Exclusive, as coded, for the assembler
    {"whole",
     {0x06, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
     {Sysex({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7})}},
    {"empty", {0x02, 0xF0, 0xF7}, {Sysex({0xF0, 0xF7})}},
    {"first, middle and last segment in one list",
     {0x0D, 0xF0, 0x01, 0x02, 0xF0, 0x00, 0xF7, 0x03, 0x04, 0xF0, 0x03, 0xF7, 0x05, 0xF7},
     {Sysex({0xF0, 0x01, 0x02, 0xF0}), Sysex({0xF7, 0x03, 0x04, 0xF0}),
      Sysex({0xF7, 0x05, 0xF7}, 3)}},
    {"cancel", {0x02, 0xF7, 0xF4}, {Sysex({0xF7, 0xF4})}},
    {"real time inside a segment comes first, and stays in it",
     {0x05, 0xF0, 0x01, 0xF8, 0x02, 0xF0},
     {Message({0xF8}), Sysex({0xF0, 0x01, 0xF8, 0x02, 0xF0})}},
    {"a segment, then a channel message",
     {0x07, 0xF7, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x64},
     {Sysex({0xF7, 0x01, 0xF7}), Message({0x90, 0x3C, 0x64})}},
};

// Compares kind, bytes, offset and order of all commands in each case. Delta times carry seven
// bits per octet, high part first, and a set top bit means another octet follows: 0x82, 0x23 is (2
// << 7) | 0x23 = 0x123, and 0x81, 0x80, 0x00 is 1 << 14 = 0x4000. Under running status the
// expected bytes still start with a status octet, although the list leaves it out.
TEST(RtpMidiPacket, ReadsTheCommandsOfAList) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const auto read = Read(Rtp(c.payload));
    // This has to be an ASSERT, since std::get on the wrong alternative throws. The streamed text
    // is evaluated only on failure, when the variant does hold the rejection.
    ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(read))
        << std::get<RtpMidiRejection>(read).text();
    EXPECT_EQ(std::get<std::vector<Command>>(read), c.expected);
  }
}

// Takes the short header case as 12 + 4 = 16 bytes: sizes 0 to 11 cannot hold the RTP header, size
// 12 leaves no command section, and sizes 13 to 15 leave 0 to 2 octets for a LEN of 3. A case with
// bytes after its list would break this test, because parse ignores them and accepts the shorter
// datagram.
TEST(RtpMidiPacket, RefusesEveryDatagramCutShortOfAWholePacket) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const Bytes datagram = Rtp(c.payload);
    // Stops one short of the full size, which is the length that the test above expects to be
    // accepted.
    for (std::size_t size = 0; size < datagram.size(); ++size) {
      SCOPED_TRACE(size);
      // Only the fact of a refusal is checked, because the reason changes with the place of the
      // cut.
      EXPECT_TRUE(std::holds_alternative<RtpMidiRejection>(
          Read(Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size)))));
    }
  }
}

// The first 0x90 of the payload is the section header and not a note on: 0x80 is B, 0x10 is P, and
// the low nibble 0 with the next octet 0x03 makes a LEN of 3. In the RTP header, 0xE1 splits into
// the marker bit 0x80 and payload type 0x61 = 97.
TEST(RtpMidiPacket, ReadsTheHeaders) {
  // Kept in a named variable because the packet is a view into it; a temporary passed to parse
  // would be destroyed at the end of that statement.
  const Bytes datagram = Rtp({0x90, 0x03, 0x90, 0x3C, 0x64});
  auto packet = RtpMidiPacket::parse(datagram);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->rtp(), (RtpHeader{.payload_type = 97,
                                      .marker = true,
                                      .sequence = 0x1234,
                                      .timestamp = 0x00010000,
                                      .ssrc = 0xF519AEB9}));
  EXPECT_EQ(packet->section(), (MidiCommandSection{.long_header = true,
                                                   .journal = false,
                                                   .first_delta = false,
                                                   .phantom_status = true,
                                                   .list_size = 3}));
}

// 0xB2 is version 2 with P and X set and a CC of 2. The payload therefore starts at 12 + 2 * 4 + 4
// + 1 * 4 = 28, and the last byte, 0x03, takes three bytes off the end, itself included. Of the 35
// bytes that leaves 28 to 31: a section header with LEN 3 and one note on.
TEST(RtpMidiPacket, ReadsPastContributingSourcesHeaderExtensionAndPadding) {
  const Bytes datagram = {0xB2, 0x61, 0x00, 0x01,  // P, X, CC = 2; sequence 1
                          0x00, 0x00, 0x00, 0x02,  // timestamp
                          0x00, 0x00, 0x00, 0x03,  // SSRC
                          0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,  // two CSRC
                          0xBE, 0xDE, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,  // one extension word
                          0x03, 0x90, 0x3C, 0x64,                          // the payload
                          0x00, 0x00, 0x03};                               // padding
  EXPECT_EQ(std::get<std::vector<Command>>(Read(datagram)),
            std::vector<Command>{Message({0x90, 0x3C, 0x64})});
  // Parsed a second time because Read returns only the commands and drops the header.
  auto packet = RtpMidiPacket::parse(datagram);
  ASSERT_TRUE(packet);
  // The marker is clear although the list holds a command, so this also shows that parse reports
  // the bit as it came and does not check it against the list.
  EXPECT_FALSE(packet->rtp().marker);
  EXPECT_EQ(packet->rtp().sequence, 1);
}

TEST(RtpMidiPacket, ReadsPastTheRecoveryJournal) {
  struct JournalCase {
    std::string name;
    // Has to be exactly as long as its own headers say, since the test compares its size with
    // journal_size() and expects each shorter form to fail.
    Bytes journal;
  };
  // Each journal is a header of three octets, then the system journal if Y is set, then the
  // channel journals if A is set. A LENGTH counts its own header too, so the sizes are 3, 3 + 4 =
  // 7, 3 + 5 + 4 = 12 and 3 + 2 + 3 = 8. TOTCHAN is one less than the number of channels, so 0x60
  // with a low nibble of 0 still announces one.
  const JournalCase kCases[] = {
      {"its header alone", {0x00, 0x12, 0x34}},
      {"a system journal",
       {0xC0, 0x00, 0x05,          // S Y, checkpoint 5
        0x00, 0x04, 0xAA, 0xBB}},  // LENGTH 4
      {"two channel journals",
       {0xA1, 0x00, 0x05,              // S A, TOTCHAN 1: two channels
        0x00, 0x05, 0x00, 0xAA, 0xBB,  // channel 0, LENGTH 5
        0x48, 0x04, 0x00, 0xCC}},      // channel 9, LENGTH 4
      {"both", {0x60, 0x00, 0x05, 0x00, 0x02, 0x78, 0x03, 0x08}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes payload = {0x43, 0x90, 0x3C, 0x64};  // J set
    payload.insert(payload.end(), c.journal.begin(), c.journal.end());
    const Bytes datagram = Rtp(payload);
    auto packet = RtpMidiPacket::parse(datagram);
    ASSERT_TRUE(packet) << packet.error().text();
    // Equal sizes show that the walk over the journal ended on its last octet, neither early nor
    // beyond it.
    EXPECT_EQ(packet->journal_size(), c.journal.size());
    EXPECT_EQ(std::get<std::vector<Command>>(Read(datagram)),
              std::vector<Command>{Message({0x90, 0x3C, 0x64})});
    // The largest cut removes the whole journal but leaves the list intact, so J is set with
    // nothing behind it. One byte more would shorten the list, and the reason would become
    // kListOverrun.
    for (std::size_t cut = 1; cut <= c.journal.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(Read(Bytes(datagram.begin(), datagram.end() - static_cast<std::ptrdiff_t>(cut))),
                (std::variant<std::vector<Command>, RtpMidiRejection>(
                    RtpMidiRejection{Reason::kJournalOverrun})));
    }
  }
}

// The two trailing 0xF8 octets would be valid real-time commands if the walk went past LEN, so a
// reader that overran the list would show up here as extra commands.
TEST(RtpMidiPacket, IgnoresBytesAfterTheList) {
  EXPECT_EQ(std::get<std::vector<Command>>(Read(Rtp({0x03, 0x90, 0x3C, 0x64, 0xF8, 0xF8}))),
            std::vector<Command>{Message({0x90, 0x3C, 0x64})});
}

struct RejectCase {
  std::string name;
  // The whole datagram, unlike ReadCase::payload, so that a case can also spoil the RTP header.
  Bytes datagram;
  Reason reason;
};

// Each reason names the first fault that parse meets, so a case should hold no earlier one. Good
// commands before the fault do not help: in 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x80 the first note on
// is complete, yet the packet is refused for the second.
TEST(RtpMidiPacket, RefusesMalformedPacketsWhole) {
  // Some cases turn on a single number. A CC of 15 needs 60 bytes where four follow. A padding
  // count of 1 is valid, but it takes the only payload byte, so the fault is kTooShort and not
  // kBadPadding. In the delta of five octets the fourth still has its top bit set. A first payload
  // octet of 0x40 means J with an empty list, so the journal starts right after it; there 0x22
  // announces three channel journals and only two of three octets each follow.
  const RejectCase kCases[] = {
      // RTP
      {"empty", {}, Reason::kTooShort},
      {"shorter than the RTP header", Bytes(kRtpHeader.begin(), kRtpHeader.end() - 1),
       Reason::kTooShort},
      {"no command section", kRtpHeader, Reason::kTooShort},
      {"version 1", {0x40, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00}, Reason::kUnsupportedVersion},
      {"version 3", {0xC0, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00}, Reason::kUnsupportedVersion},
      {"version 0", {0x00, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00}, Reason::kUnsupportedVersion},
      {"more CSRCs than the datagram holds",
       {0x8F, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, 0x00, 0x00, 0x00},
       Reason::kHeaderOverrun},
      {"an extension header cut short",
       {0x90, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0x00},
       Reason::kHeaderOverrun},
      {"an extension longer than the datagram",
       {0x90, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
       Reason::kHeaderOverrun},
      {"a padding count of 0",
       {0xA0, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, 0x00},
       Reason::kBadPadding},
      {"more padding than payload",
       {0xA0, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, 0x03},
       Reason::kBadPadding},
      {"padding that takes the command section",
       {0xA0, 0x61, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x01},
       Reason::kTooShort},
      // Command section header
      {"a long header cut short", Rtp({0x80}), Reason::kTooShort},
      {"LEN past the payload", Rtp({0x04, 0x90, 0x3C, 0x64}), Reason::kListOverrun},
      {"a long LEN past the payload", Rtp({0x8F, 0xFF, 0x90, 0x3C, 0x64}), Reason::kListOverrun},
      // MIDI list
      {"a delta time of five octets", Rtp({0x28, 0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x64}),
       Reason::kBadDeltaTime},
      {"a delta time cut by the end of the list", Rtp({0x04, 0xF8, 0x81, 0x81, 0x81}),
       Reason::kBadDeltaTime},
      {"a note on cut short", Rtp({0x02, 0x90, 0x3C}), Reason::kTruncatedCommand},
      {"a note on cut short by LEN", Rtp({0x02, 0x90, 0x3C, 0x64}), Reason::kTruncatedCommand},
      {"a status octet inside a note on", Rtp({0x04, 0x90, 0x3C, 0x80, 0x3C}),
       Reason::kTruncatedCommand},
      {"a song position cut short", Rtp({0x02, 0xF2, 0x10}), Reason::kTruncatedCommand},
      {"data octets first", Rtp({0x02, 0x3C, 0x64}), Reason::kNoRunningStatus},
      {"running status after system common", Rtp({0x07, 0x90, 0x3C, 0x64, 0x00, 0xF6, 0x00, 0x3E}),
       Reason::kNoRunningStatus},
      {"running status after System Exclusive",
       Rtp({0x09, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0xF7, 0x00, 0x3E, 0x64}), Reason::kNoRunningStatus},
      {"undefined 0xF4", Rtp({0x01, 0xF4}), Reason::kUndefinedCommand},
      {"undefined 0xF5 with data", Rtp({0x02, 0xF5, 0x01}), Reason::kUndefinedCommand},
      {"an unterminated segment", Rtp({0x03, 0xF0, 0x01, 0x02}), Reason::kUnterminatedSysex},
      {"a segment closed only past LEN", Rtp({0x03, 0xF0, 0x01, 0x02, 0xF7}),
       Reason::kUnterminatedSysex},
      {"a status octet inside a segment", Rtp({0x04, 0xF0, 0x01, 0x90, 0xF7}),
       Reason::kUnterminatedSysex},
      {"a fault after good commands", Rtp({0x06, 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x80}),
       Reason::kTruncatedCommand},
      // Recovery journal
      {"J set, no journal", Rtp({0x43, 0x90, 0x3C, 0x64}), Reason::kJournalOverrun},
      {"a system journal LENGTH shorter than its header", Rtp({0x40, 0x40, 0x00, 0x01, 0x00, 0x01}),
       Reason::kJournalOverrun},
      {"a channel journal LENGTH shorter than its header",
       Rtp({0x40, 0x20, 0x00, 0x01, 0x00, 0x02, 0x00}), Reason::kJournalOverrun},
      {"fewer channel journals than TOTCHAN says",
       Rtp({0x40, 0x22, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}), Reason::kJournalOverrun},
      {"a LENGTH past the datagram", Rtp({0x40, 0x20, 0x00, 0x01, 0x03, 0xFF, 0x00}),
       Reason::kJournalOverrun},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = Read(c.datagram);
    ASSERT_TRUE(std::holds_alternative<RtpMidiRejection>(read));
    // Comparing the reason catches a packet that is refused, but by a different check than the one
    // the case is meant to reach.
    EXPECT_EQ(std::get<RtpMidiRejection>(read).reason, c.reason)
        << std::get<RtpMidiRejection>(read).text();
  }
}

// A System Exclusive message spread over three packets, each read and handed to one
// assembler, as a receiver does for one sender.
TEST(RtpMidiPacket, SegmentsOfThreePacketsMakeOneMessage) {
  // A closing 0xF0 says that more is to come, an opening 0xF7 continues the message, and a closing
  // 0xF7 ends it. The segments add 0x43, 0x12, 0x00, then 0x01, 0x02, 0x03, then 0x04. Other
  // commands share the second and third lists, to show that they do not disturb the assembly.
  const Bytes kPackets[] = {
      Rtp({0x05, 0xF0, 0x43, 0x12, 0x00, 0xF0}),
      Rtp({0x07, 0xF8, 0x00, 0xF7, 0x01, 0x02, 0x03, 0xF0}),
      Rtp({0x07, 0xF7, 0x04, 0xF7, 0x00, 0x90, 0x3C, 0x64}),
  };
  // Declared outside the loop because it carries the unfinished message from one packet to the
  // next; a new one for each packet would have no beginning for the later segments to continue.
  SysexAssembler sysex;
  std::vector<Bytes> delivered;
  for (const auto& datagram : kPackets) {
    auto packet = RtpMidiPacket::parse(datagram);
    ASSERT_TRUE(packet) << packet.error().text();
    packet->for_each_command([&](const RtpMidiCommand& command) {
      std::span<const std::uint8_t> message = command.bytes;
      if (command.kind == Kind::kSysex) {
        const auto step = sysex.add(command.bytes);
        EXPECT_FALSE(step.dropped);
        message = step.message;
      }
      // A segment that completes nothing gives an empty message, as the first two do here, and is
      // not a delivery.
      if (!message.empty()) {
        delivered.emplace_back(message.begin(), message.end());
      }
    });
  }
  // The 0xF8 comes first because it is delivered while the second packet is read, and the System
  // Exclusive message is complete only in the third. The note on follows it there, in list order.
  EXPECT_EQ(delivered, (std::vector<Bytes>{{0xF8},
                                           {0xF0, 0x43, 0x12, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7},
                                           {0x90, 0x3C, 0x64}}));
}

}  // namespace
}  // namespace quorvel
