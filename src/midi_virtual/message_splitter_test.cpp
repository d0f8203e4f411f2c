// Cutting delivered bytes into MIDI messages: the status-byte table and the bad input
// an application or a broken driver can send.

#include "midi_virtual/message_splitter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

using Messages = std::vector<MidiBytes>;

Messages Split(const MidiBytes& bytes) { return split_midi_messages(bytes); }

struct SplitCase {
  std::string name;
  MidiBytes input;
  Messages expected;
};

TEST(SplitMidiMessages, FollowsTheStatusByteTable) {
  const SplitCase kCases[] = {
      // Channel messages
      {"two note messages",
       {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00},
       {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}},
      {"control change", {0xB5, 0x07, 0x7F}, {{0xB5, 0x07, 0x7F}}},
      {"program change", {0xC0, 0x05}, {{0xC0, 0x05}}},
      {"channel pressure", {0xDF, 0x40}, {{0xDF, 0x40}}},
      {"pitch bend", {0xE3, 0x00, 0x40}, {{0xE3, 0x00, 0x40}}},
      // System common
      {"time code quarter frame", {0xF1, 0x23}, {{0xF1, 0x23}}},
      {"song position", {0xF2, 0x10, 0x20}, {{0xF2, 0x10, 0x20}}},
      {"song select", {0xF3, 0x02}, {{0xF3, 0x02}}},
      {"tune request", {0xF6}, {{0xF6}}},
      // Real time, one byte each
      {"real time",
       {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF},
       {{0xF8}, {0xFA}, {0xFB}, {0xFC}, {0xFE}, {0xFF}}},
      // System Exclusive
      {"sysex then clock", {0xF0, 0x7E, 0x7F, 0xF7, 0xF8}, {{0xF0, 0x7E, 0x7F, 0xF7}, {0xF8}}},
      {"empty sysex", {0xF0, 0xF7}, {{0xF0, 0xF7}}},
      {"sysex ends at the first F7", {0xF0, 0x01, 0xF7, 0x02, 0xF7}, {{0xF0, 0x01, 0xF7}}},
      {"sysex swallows status bytes before F7",
       {0xF0, 0x90, 0xF8, 0xF7},
       {{0xF0, 0x90, 0xF8, 0xF7}}},
      // Bytes that are skipped
      {"data bytes without status", {0x3C, 0x64}, {}},
      {"no running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0x90, 0x3C, 0x64}}},
      {"undefined and stray status bytes", {0xF4, 0xF5, 0xF7, 0xF9, 0xFD, 0xF8}, {{0xF8}}},
      {"undefined F4 before clock", {0xF4, 0xF8}, {{0xF8}}},
      // Incomplete input ends the split
      {"truncated note on", {0x90, 0x3C}, {}},
      {"truncated after a whole message", {0xF8, 0xC0}, {{0xF8}}},
      {"unterminated sysex", {0xF0, 0x01, 0x02}, {}},
      {"unterminated sysex hides what follows", {0xF8, 0xF0, 0x01, 0x90, 0x3C, 0x64}, {{0xF8}}},
      // A message is taken whole, whatever it holds
      {"clock inside a note on", {0x90, 0x3C, 0xF8, 0x64}, {{0x90, 0x3C, 0xF8}}},
      {"status inside a message", {0xC0, 0x90, 0x3C, 0x64}, {{0xC0, 0x90}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.input), c.expected);
  }
}

TEST(SplitMidiMessages, KeepsA64KibSystemExclusiveWhole) {
  MidiBytes sysex(std::size_t{64} * 1024, 0x55);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  MidiBytes input = sysex;
  input.push_back(0xFE);
  const Messages messages = Split(input);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], sysex);
  EXPECT_EQ(messages[1], MidiBytes{0xFE});

  sysex.pop_back();  // without its F7 the whole message is dropped
  EXPECT_TRUE(Split(sysex).empty());
}

TEST(SplitMidiMessages, EveryStatusByteAtTheEndNeverReadsPastTheData) {
  // Each status byte alone at the end of an exactly sized buffer (ASan catches an
  // overread); only the 1-byte messages come out.
  for (int b = 0; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const MidiBytes input{static_cast<std::uint8_t>(b)};
    const Messages messages = Split(input);
    const bool one_byte = b == 0xF6 || b == 0xF8 || (b >= 0xFA && b <= 0xFC) || b >= 0xFE;
    EXPECT_EQ(messages.size(), one_byte ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvel
