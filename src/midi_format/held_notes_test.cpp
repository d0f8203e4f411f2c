// HeldNotes over short MIDI streams: what is held afterwards is what release() lets go.

#include "midi_format/held_notes.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvel::midi_format {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the table: a stream to feed and the exact messages release() must then send.
struct Case {
  std::string_view name;
  std::vector<Bytes> stream;  // the messages observed, in order
  // Compared as a whole list, so a row fixes the order of the releases as well as their bytes.
  std::vector<Bytes> released;
};

// clang-format off
const Case kCases[] = {
    {"nothing played", {}, {}},
    {"a note on and off again", {{0x90, 60, 100}, {0x80, 60, 0}}, {}},
    {"note-on with velocity 0 is a note-off", {{0x91, 60, 100}, {0x91, 60, 0}}, {}},
    {"held notes, in channel and note order",
     {{0x92, 64, 90}, {0x90, 67, 90}, {0x90, 60, 90}},
     {{0x80, 60, 64}, {0x80, 67, 64}, {0x82, 64, 64}}},
    {"a note switched on twice is released once", {{0x90, 60, 1}, {0x90, 60, 2}}, {{0x80, 60, 64}}},
    {"an off for a note never on changes nothing", {{0x80, 61, 0}, {0x90, 62, 5}}, {{0x80, 62, 64}}},
    // Running status: data bytes continue the last channel status, across messages too.
    {"running status within a message", {{0x90, 60, 100, 62, 100, 60, 0}}, {{0x80, 62, 64}}},
    {"running status across messages", {{0x90, 60, 100}, {64, 100}, {60, 0}}, {{0x80, 64, 64}}},
    {"real-time bytes keep the running status", {{0x90, 60, 100}, {0xF8}, {60, 0}}, {}},
    {"a system message ends the running status",
     {{0x90, 60, 100}, {0xF0, 0x7E, 0xF7}, {60, 0}}, {{0x80, 60, 64}}},
    {"system exclusive data is not notes", {{0x90, 60, 100}, {0xF0, 61, 100, 0xF7}},
     {{0x80, 60, 64}}},
    {"data bytes with no status before them are ignored", {{60, 100}}, {}},
    {"program change takes one data byte", {{0xC0, 5, 0x90, 70, 1}}, {{0x80, 70, 64}}},
    // Sustain pedal, per channel.
    {"pedal held", {{0xB3, 64, 127}}, {{0xB3, 64, 0}}},
    {"pedal down and up again", {{0xB3, 64, 127}, {0xB3, 64, 0}}, {}},
    {"pedal held over a released note", {{0xB0, 64, 100}, {0x90, 60, 1}, {0x80, 60, 0}},
     {{0xB0, 64, 0}}},
    {"notes go before pedals", {{0xB5, 64, 64}, {0x95, 1, 1}}, {{0x85, 1, 64}, {0xB5, 64, 0}}},
    {"all notes off ends its channel's notes only",
     {{0x90, 60, 1}, {0x91, 61, 1}, {0xB0, 123, 0}}, {{0x81, 61, 64}}},
    {"all sound off likewise", {{0x90, 60, 1}, {0xB0, 120, 0}}, {}},
    {"reset all controllers lifts the pedal", {{0xB0, 64, 127}, {0xB0, 121, 0}}, {}},
};
// clang-format on

TEST(HeldNotesTest, ReleasesExactlyWhatTheStreamLeftOn) {
  // Each row gets its own HeldNotes, so notes, pedals and running status from one row cannot reach
  // the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldNotes held;
    // One observe() call per inner vector keeps the message boundaries. The rows with running
    // status across messages depend on this: {64, 100} arrives alone and must still count as a
    // note-on for channel 1.
    for (const Bytes& message : c.stream) {
      held.observe(message);
    }
    // Checked before release() changes anything. A held pedal alone counts as held: the "pedal
    // held" row has no note, yet empty() must be false.
    EXPECT_EQ(held.empty(), c.released.empty());
    std::vector<Bytes> released;
    // The span only borrows its bytes, so each message is copied into a vector that outlives the
    // callback.
    held.release([&](std::span<const std::uint8_t> message) {
      released.emplace_back(message.begin(), message.end());
    });
    EXPECT_EQ(released, c.released);
    EXPECT_TRUE(held.empty()) << "a release leaves nothing held";
  }
}

TEST(HeldNotesTest, ReleaseCountsNotesAndPedalsAndASecondReleaseSendsNothing) {
  HeldNotes held;
  // One status byte and three data pairs, so running status makes this three note-ons: 60, 61 and
  // 62.
  held.observe(Bytes{0x90, 60, 1, 61, 1, 62, 1});
  held.observe(Bytes{0xB0, 64, 127});
  // 0xB0 and 0xB9 are channels 1 and 10, so the two pedals are counted separately.
  held.observe(Bytes{0xB9, 64, 127});
  EXPECT_EQ(held.note_count(), 3u);
  std::size_t sent = 0;
  const auto count = [&](std::span<const std::uint8_t>) { ++sent; };
  // Three notes and two pedals are reported. The second call finds nothing left and must report
  // zeros.
  EXPECT_EQ(held.release(count), (HeldNotes::Released{3, 2}));
  EXPECT_EQ(held.release(count), (HeldNotes::Released{0, 0}));
  // 3 + 2 calls came from the first release and none from the second.
  EXPECT_EQ(sent, 5u);
}

}  // namespace
}  // namespace quorvel::midi_format
