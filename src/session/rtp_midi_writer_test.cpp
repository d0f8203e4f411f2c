// Building RTP MIDI packets: the bytes of simple packets, where a list is cut into
// packets and a System Exclusive message into segments, what is left out, and every
// packet read back into the messages and times it was built from.

#include "session/rtp_midi_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session/rtp_midi_packet.hpp"
#include "session/sysex_assembler.hpp"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header() spells out these four octets at its end, so the two must change together.
constexpr std::uint32_t kSsrc = 0xF519AEB9;

const Bytes kNoteOn = {0x90, 0x3C, 0x64};
const Bytes kNoteOff = {0x80, 0x3C, 0x00};
const Bytes kClock = {0xF8};

// The RTP header the writer puts first: version 2, marker, payload type 97.
Bytes Header(std::uint16_t sequence, std::uint32_t timestamp) {
  return {0x80,
          0xE1,
          static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence),
          static_cast<std::uint8_t>(timestamp >> 24),
          static_cast<std::uint8_t>(timestamp >> 16),
          static_cast<std::uint8_t>(timestamp >> 8),
          static_cast<std::uint8_t>(timestamp),
          0xF5,
          0x19,
          0xAE,
          0xB9};
}

// A braced part such as {0x03} becomes a vector holding that one octet, not three zeros, because
// list initialisation prefers the initializer-list constructor.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// A SysEx message of `data` data octets counting up from 0.
Bytes Sysex(std::size_t data) {
  // The count restarts at 0 after 127, which keeps each octet below 0x80 and so valid as data. The
  // message is two octets longer than `data`: Sysex(14) has 16.
  Bytes message = {0xF0};
  for (std::size_t i = 0; i < data; ++i) {
    message.push_back(static_cast<std::uint8_t>(i & 0x7F));
  }
  message.push_back(0xF7);
  return message;
}

// The data octets from `from` up to, but not including, `to`, counted without the F0; hence the 1
// added to both ends.
Bytes Data(const Bytes& sysex, std::size_t from, std::size_t to) {
  return Bytes(sysex.begin() + 1 + static_cast<std::ptrdiff_t>(from),
               sysex.begin() + 1 + static_cast<std::ptrdiff_t>(to));
}

// Every packet the writer makes of `messages`.
std::vector<Bytes> WriteAll(RtpMidiWriter& writer, std::uint32_t timestamp,
                            const std::vector<TimedMidi>& messages) {
  std::vector<Bytes> packets;
  // The writer keeps only a view of `messages`, which the caller's vector backs until the loop is
  // done.
  writer.begin(timestamp, messages);
  // One buffer serves all the packets, so octets left over from an earlier packet would show up in
  // the comparison.
  Bytes buffer;
  while (!writer.finished()) {
    writer.write_next(buffer);
    packets.push_back(buffer);
  }
  return packets;
}

TEST(RtpMidiWriter, WritesOneNoteOnAsOnePacket) {
  RtpMidiWriter writer(kSsrc, 0x1234, 1200);
  EXPECT_EQ(WriteAll(writer, 0x00010000, {{kNoteOn}}),
            std::vector<Bytes>{Concat({Header(0x1234, 0x00010000), {0x03}, kNoteOn})});
  EXPECT_EQ(writer.next_sequence(), 0x1235);
}

TEST(RtpMidiWriter, PutsADeltaTimeBeforeEachCommandButTheFirst) {
  // The list is 3 + 1 + 3 + 2 + 1 = 10 octets. Of the two 0x0A octets expected, the first is
  // therefore the section header and the second the delta time of 10.
  RtpMidiWriter writer(kSsrc, 7, 1200);
  // 300 = 0x12C: two octets, 0x82 0x2C.
  EXPECT_EQ(WriteAll(writer, 5000, {{kNoteOn}, {kNoteOff, 10}, {kClock, 300}}),
            std::vector<Bytes>{Concat(
                {Header(7, 5000), {0x0A}, kNoteOn, {0x0A}, kNoteOff, {0x82, 0x2C}, kClock})});
}

TEST(RtpMidiWriter, StampsThePacketWithItsFirstCommandsTime) {
  // The first message's delta of 5 goes into the timestamp, 1000 + 5, and takes no octet in the
  // list.
  RtpMidiWriter writer(kSsrc, 7, 1200);
  EXPECT_EQ(WriteAll(writer, 1000, {{kNoteOn, 5}}),
            std::vector<Bytes>{Concat({Header(7, 1005), {0x03}, kNoteOn})});
}

TEST(RtpMidiWriter, UsesTheLongHeaderForAListOfMoreThan15Octets) {
  RtpMidiWriter writer(kSsrc, 7, 1200);
  // The first command takes 3 octets and the other five 4 each with their zero delta: 23, or 0x17,
  // behind the 0x80 of the long form.
  const std::vector<TimedMidi> six(6, TimedMidi{kNoteOn});
  const Bytes after = Concat({{0x00}, kNoteOn});
  EXPECT_EQ(WriteAll(writer, 0, six),
            std::vector<Bytes>{
                Concat({Header(7, 0), {0x80, 0x17}, kNoteOn, after, after, after, after, after})});
}

TEST(RtpMidiWriter, StartsANewPacketForWhatDoesNotFit) {
  // 32 bytes: 18 for the list, after the RTP header and the long section header.
  RtpMidiWriter writer(kSsrc, 0xFFFF, RtpMidiWriter::kMinPacketSize);
  // Four notes take 3 + 3 * 4 = 15 octets, which leaves 3 of the 18; the fifth needs 4 with its
  // delta. The 15 still go under a short header, and the sequence number wraps from 0xFFFF to 0.
  const std::vector<TimedMidi> five(5, TimedMidi{kNoteOn, 1});
  const Bytes after = Concat({{0x01}, kNoteOn});
  EXPECT_EQ(WriteAll(writer, 100, five),
            (std::vector<Bytes>{Concat({Header(0xFFFF, 101), {0x0F}, kNoteOn, after, after, after}),
                                Concat({Header(0x0000, 105), {0x03}, kNoteOn})}));
}

TEST(RtpMidiWriter, CutsALongSysexIntoSegmentsThatFillAPacketEach) {
  RtpMidiWriter writer(kSsrc, 20, RtpMidiWriter::kMinPacketSize);
  // Each full packet holds 18 list octets (0x12), 16 of them data. The last segment takes 10,
  // which leaves room for a delta and the note, 14 in all (0x0E). The timestamp stays at 500
  // throughout, because the time moves on only when the whole message is out.
  const Bytes sysex = Sysex(40);
  EXPECT_EQ(WriteAll(writer, 500, {{sysex}, {kNoteOn, 2}}),
            (std::vector<Bytes>{
                Concat({Header(20, 500), {0x80, 0x12, 0xF0}, Data(sysex, 0, 16), {0xF0}}),
                Concat({Header(21, 500), {0x80, 0x12, 0xF7}, Data(sysex, 16, 32), {0xF0}}),
                Concat({Header(22, 500), {0x0E, 0xF7}, Data(sysex, 32, 40), {0xF7, 0x02}, kNoteOn}),
            }));
}

TEST(RtpMidiWriter, MovesASysexThatFitsAPacketOfItsOwnToTheNextWhole) {
  RtpMidiWriter writer(kSsrc, 20, RtpMidiWriter::kMinPacketSize);
  // At 16 octets the SysEx fits the 18 of an empty packet, but not the 14 left after a note and a
  // delta octet. It waits for the next packet instead of being cut.
  const Bytes sysex = Sysex(14);
  EXPECT_EQ(WriteAll(writer, 500, {{kNoteOn}, {sysex}}),
            (std::vector<Bytes>{Concat({Header(20, 500), {0x03}, kNoteOn}),
                                Concat({Header(21, 500), {0x80, 0x10}, sysex})}));
}

TEST(RtpMidiWriter, StartsANewPacketWhereADeltaTimeCannotReach) {
  RtpMidiWriter writer(kSsrc, 20, 1200);
  // A delta time has four groups of 7 bits, so 2^28 - 1 is its largest value and 0x10000000 is one
  // too many. The second timestamp wraps to 0.
  EXPECT_EQ(WriteAll(writer, 0xF0000000, {{kNoteOn}, {kNoteOff, 0x10000000}}),
            (std::vector<Bytes>{Concat({Header(20, 0xF0000000), {0x03}, kNoteOn}),
                                Concat({Header(21, 0x00000000), {0x03}, kNoteOff})}));
}

TEST(RtpMidiWriter, LeavesOutWhatAListCannotCarryAndKeepsItsTime) {
  const Bytes kUnwritable[] = {
      {},                        // empty
      {0x3C, 0x64},              // no status octet
      {0x90, 0x3C},              // too short
      {0x90, 0x3C, 0x64, 0x00},  // too long
      {0xC0, 0x05, 0x06},        // too long for one data octet
      {0x90, 0xF8, 0x3C},        // real time where data belongs
      {0xF2, 0x10},              // song position cut short
      {0xF4},                    // undefined
      {0xF5, 0x01},              // undefined
      {0xF9},                    // undefined real time
      {0xFD},                    // undefined real time
      {0xF7},                    // an end without a start
      {0xF8, 0xF8},              // two octets for one
      {0xF0, 0x01},              // SysEx without its end
      {0xF0, 0x01, 0x90, 0xF7},  // a status octet inside SysEx
      {0xF0, 0xF0, 0xF7},        // a second start inside SysEx
  };
  for (const auto& bad : kUnwritable) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    RtpMidiWriter writer(kSsrc, 20, 1200);
    // The bad message's 5 is added to the 7 after it, giving the delta 0x0C; the list is 3 + 1 + 3
    // = 7 octets.
    EXPECT_EQ(WriteAll(writer, 100, {{kNoteOn}, {bad, 5}, {kNoteOff, 7}}),
              std::vector<Bytes>{Concat({Header(20, 100), {0x07}, kNoteOn, {0x0C}, kNoteOff})});
    // With nothing writable, begin() already runs to the end of the list and no packet is made,
    // not even one with an empty list.
    EXPECT_EQ(WriteAll(writer, 100, {{bad, 5}}), std::vector<Bytes>{});
  }
}

TEST(RtpMidiWriter, WritesNothingForAnEmptyList) {
  RtpMidiWriter writer(kSsrc, 20, 1200);
  writer.begin(0, {});
  EXPECT_TRUE(writer.finished());
  // Filled beforehand to show that the buffer is cleared even when there is nothing to write. The
  // sequence number must not move either, or a receiver would see a gap.
  Bytes buffer = {1, 2, 3};
  writer.write_next(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(writer.next_sequence(), 20);
}

// A message and its RTP time, as a receiver gets it.
struct Timed {
  Bytes bytes;
  std::uint32_t time;
  bool operator==(const Timed&) const = default;
};

// Reads the packets as a receiver of one sender does.
std::vector<Timed> ReadAll(const std::vector<Bytes>& packets) {
  std::vector<Timed> messages;
  // One assembler serves all the packets, since the segments of a SysEx are spread over several.
  SysexAssembler sysex;
  for (const auto& datagram : packets) {
    auto packet = RtpMidiPacket::parse(datagram);
    EXPECT_TRUE(packet) << packet.error().text();
    if (!packet) {
      continue;
    }
    const std::uint32_t timestamp = packet->rtp().timestamp;
    packet->for_each_command([&](const RtpMidiCommand& command) {
      std::span<const std::uint8_t> message = command.bytes;
      if (command.kind == RtpMidiCommand::Kind::kSysex) {
        const auto step = sysex.add(command.bytes);
        EXPECT_FALSE(step.dropped);
        message = step.message;
      }
      // Nothing is recorded for an empty message, so a cut SysEx counts once, when its last
      // segment completes it. Its time is still right, as the writer stamps all its segments with
      // the same time.
      if (!message.empty()) {
        // The octets are copied because a span owns nothing and `packet` lasts for one pass of the
        // loop.
        messages.push_back({Bytes(message.begin(), message.end()), timestamp + command.offset});
      }
    });
  }
  return messages;
}

TEST(RtpMidiWriter, EveryPacketReadsBackIntoTheMessagesAndTimesItWasBuiltFrom) {
  // The fixed seed gives the same list on each run of a build, so a failure can be repeated.
  std::mt19937 random(6295);
  auto below = [&](std::uint32_t bound) {
    // The distribution includes both its ends, hence bound - 1; `bound` must be at least 1.
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
  };
  std::vector<Bytes> messages;
  std::vector<TimedMidi> list;
  std::vector<Timed> expected;
  std::uint32_t time = 0xFFFF0000;  // the RTP clock wraps along the way
  for (int i = 0; i < 400; ++i) {
    switch (below(5)) {
      case 0:
        messages.push_back({static_cast<std::uint8_t>(0x90 | below(16)),
                            static_cast<std::uint8_t>(below(128)),
                            static_cast<std::uint8_t>(below(128))});
        break;
      case 1:
        messages.push_back(
            {static_cast<std::uint8_t>(0xC0 | below(16)), static_cast<std::uint8_t>(below(128))});
        break;
      case 2:
        messages.push_back({0xF2, 0x10, 0x20});
        break;
      case 3:
        messages.push_back(kClock);
        break;
      default:
        messages.push_back(Sysex(below(3000)));
        break;
    }
  }
  // The list is built only after `messages` is complete, because its spans point into the vectors
  // held there.
  for (const auto& message : messages) {
    // Zero is drawn on purpose for about a quarter of the messages, to get commands at the same
    // time. The others reach 69,999, which takes three delta octets.
    const std::uint32_t delta = below(4) == 0 ? 0 : below(70'000);
    list.push_back({message, delta});
    time += delta;
    expected.push_back({message, time});
  }
  // The sizes run from the smallest, where nearly every SysEx is cut, to one that holds the
  // longest, 3001 octets, whole. The messages read back must be the same for all of them.
  for (const std::size_t size :
       {std::size_t{32}, std::size_t{33}, std::size_t{100}, std::size_t{1200}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    // Starting at 0xFFF0, the sequence number wraps to 0 after sixteen packets.
    RtpMidiWriter writer(kSsrc, 0xFFF0, size);
    const auto packets = WriteAll(writer, 0xFFFF0000, list);
    std::uint16_t sequence = 0xFFF0;
    for (const auto& packet : packets) {
      EXPECT_LE(packet.size(), size);
      auto parsed = RtpMidiPacket::parse(packet);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->rtp().sequence, sequence++);
      EXPECT_LE(parsed->section().list_size, kMaxListSize);
    }
    EXPECT_EQ(ReadAll(packets), expected);
  }
}

}  // namespace
}  // namespace quorvel
