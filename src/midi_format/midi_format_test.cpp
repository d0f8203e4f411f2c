/*
 * Pins the monitor line down to its exact bytes, colour sequences and spacing included. The column
 * tests call the fmt_ functions and describe_message directly; the line tests call format_midi_log
 * and strip the time stamp with after_time_stamp, because the current time cannot be compared
 * literally. One test passes a fixed time to check the stamp itself. The last one installs a log
 * channel and reads back what print_midi_log queued.
 */
#include "midi_format/midi_format.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "console_log/console_log.hpp"

namespace quorvel::midi_format {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Written out as raw sequences, not built from the formatter's constants, so a changed colour
// makes these tests fail.
constexpr std::string_view kInLabel = "\x1b[38;5;208mmidi_in \x1b[0m";
constexpr std::string_view kOutLabel = "\x1b[96mmidi_out\x1b[0m";

// Splits a line into its dimmed time stamp, which must have the "HH:MM:SS.mmm" shape,
// and everything after it, which the tests compare byte for byte.
std::string after_time_stamp(const std::string& line) {
  // Static, so the pattern is built once for the many calls. It lies in a raw string, so the regex
  // itself resolves \x1b.
  static const std::regex kStamp(R"(^\x1b\[2m([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}\x1b\[0m)");
  std::smatch match;
  if (!std::regex_search(line, match, kStamp)) {
    // Fatal assertions need a function returning void. The failure is therefore recorded and the
    // line returned whole, and the caller's comparison goes on.
    ADD_FAILURE() << "no time stamp at the start of: " << line;
    return line;
  }
  // The suffix starts right after the reset sequence, so what follows begins with the two
  // separating spaces.
  return match.suffix().str();
}

// The rows cover each status group and also messages cut short, whose absent data bytes must read
// as 0: {0xEF} gives -8192.
TEST(MidiLogColumns, DescriptionsByStatusByte) {
  struct Case {
    Bytes bytes;
    std::string_view description;
  } cases[] = {
      // Channel messages; the channel is the low nibble plus one.
      {{0x90, 0x3C, 0x64}, "note_on ch.1 note.60 vel.100"},
      {{0x9F, 0x3C, 0x00}, "note_off ch.16 note.60"},
      {{0x90, 0x3C}, "note_off ch.1 note.60"},
      {{0x85, 0x40, 0x00}, "note_off ch.6 note.64 vel.0"},
      {{0x8F, 0x7F, 0x7F}, "note_off ch.16 note.127 vel.127"},
      {{0xA2, 0x3C, 0x22}, "aftertouch ch.3 note.60 val.34"},
      {{0xBF, 0x07, 0x7F}, "controller ch.16 #7 val.127"},
      {{0xC0, 0x05}, "program_change ch.1 prog.5"},
      {{0xC9}, "program_change ch.10 prog.0"},
      {{0xD3, 0x40}, "channel_pressure ch.4 val.64"},
      {{0xE0, 0x00, 0x40}, "pitch_bend ch.1 val.0"},
      {{0xE0, 0x7F, 0x7F}, "pitch_bend ch.1 val.8191"},
      {{0xE0, 0x00, 0x00}, "pitch_bend ch.1 val.-8192"},
      {{0xEF}, "pitch_bend ch.16 val.-8192"},
      // System common and real-time.
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, "sysex [6 bytes]"},
      {{0xF2, 0x00, 0x00}, "song_position 0"},
      {{0xF2, 0x7F, 0x7F}, "song_position 16383"},
      {{0xF2, 0x10, 0x01}, "song_position 144"},
      {{0xF3, 0x11}, "song_select 17"},
      {{0xF6}, "tune_request"},
      {{0xF8}, "clock"},
      {{0xFA}, "start"},
      {{0xFB}, "continue"},
      {{0xFC}, "stop"},
      {{0xFE}, "active_sensing"},
      {{0xFF}, "reset"},
      // Everything else is shown by its first byte.
      {{0xF1, 0x20}, "unknown F1"},
      {{0xF4}, "unknown F4"},
      {{0xF5}, "unknown F5"},
      {{0xF7}, "unknown F7"},
      {{0xF9}, "unknown F9"},
      {{0xFD}, "unknown FD"},
      {{0x3C, 0x64}, "unknown 3C"},
      {{}, "unknown 00"},
  };
  for (const auto& c : cases) {
    // The hex form names the failing row; it shows at most three bytes, which is enough to tell
    // the rows apart.
    SCOPED_TRACE(fmt_hex(c.bytes));
    EXPECT_EQ(describe_message(c.bytes), c.description);
  }
}

// The four-byte row proves the cut, and the row starting with 0x0A proves the leading padding of
// small decimals.
TEST(MidiLogColumns, ByteColumnsShowAtMostThreeBytes) {
  struct Case {
    Bytes bytes;
    std::string_view hex;
    std::string_view dec;
    // clang-format off
  } cases[] = {
      {{0x90, 0x3C, 0x64}, "90 3C 64", "144  60 100"},
      {{0x0A, 0x00, 0xFF, 0x01}, "0A 00 FF", " 10   0 255"},
      {{0xC0, 0x05}, "C0 05", "192   5"},
      {{0xF8}, "F8", "248"},
      {{}, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(fmt_hex(c.bytes), c.hex);
    EXPECT_EQ(fmt_dec(c.bytes), c.dec);
  }
}

TEST(MidiLogLine, NoteOnInIsLaidOutByteForByte) {
  const Bytes note_on{0x90, 0x3C, 0x64};
  // The expected text is joined piece by piece so that each column and gap can be seen.
  // "midi_sync" is 9 characters and carries 7 spaces to reach 16.
  EXPECT_EQ(after_time_stamp(format_midi_log("in", "midi_sync", note_on, std::nullopt)),
            std::string("  ") + std::string(kInLabel) + "    " + "  " + "midi_sync       " + "  " +
                "90 3C 64" + "  " + "144  60 100" + "  " + "note_on ch.1 note.60 vel.100");
}

TEST(MidiLogLine, TimeStampIsLocalTimeWithMilliseconds) {
  using namespace std::chrono;
  // Rounded down to a whole second so that adding up to 999 ms stays within it. Otherwise the
  // stamp could roll over and no longer match `hms`.
  const auto second = floor<seconds>(system_clock::now());
  const std::time_t t = system_clock::to_time_t(second);
  std::tm parts{};
  ::localtime_r(&t, &parts);
  char hms[16];
  // strftime returns the length without the terminator: 8 for "HH:MM:SS".
  ASSERT_EQ(std::strftime(hms, sizeof hms, "%H:%M:%S", &parts), 8U);
  // The values check the leading zeros (7 is shown as ".007") and both ends of the range.
  for (const auto& [millis, shown] :
       {std::pair{7, ".007"}, {0, ".000"}, {999, ".999"}, {80, ".080"}}) {
    const std::string line =
        format_midi_log("in", "p", {}, std::nullopt, second + milliseconds(millis));
    EXPECT_TRUE(line.starts_with("\x1b[2m" + std::string(hms) + shown + "\x1b[0m  ")) << line;
  }
}

TEST(MidiLogLine, ClockOutWithTempoCarriesTheSuffixInItsColour) {
  const Bytes clock{0xF8};
  // Each column is filled up: "Drums" with 11 spaces to 16, "F8" with 6 to 8 and "248" with 8 to
  // 11.
  EXPECT_EQ(after_time_stamp(format_midi_log("out", "Drums", clock, 120.0)),
            std::string("  ") + std::string(kOutLabel) + "    " + "  " + "Drums" +
                std::string(11, ' ') + "  " + "F8      " + "  " + "248        " + "  " + "clock" +
                "  \x1b[96m→ 120.0 bpm\x1b[0m");
  // 99.96 must round up to 100.0, and the suffix must take the colour of the "in" label.
  const std::string in_line = format_midi_log("in", "Drums", clock, 99.96);
  EXPECT_TRUE(in_line.ends_with("clock  \x1b[38;5;208m→ 100.0 bpm\x1b[0m")) << in_line;
  // Without a tempo nothing may follow the description, not even a reset sequence.
  EXPECT_TRUE(format_midi_log("out", "Drums", clock, std::nullopt).ends_with("clock"));
}

TEST(MidiLogLine, EmptyMessageHasBlankByteColumns) {
  // The byte columns are all padding here, 8 and 11 spaces, so the description keeps its place.
  EXPECT_EQ(after_time_stamp(format_midi_log("out", "p", {}, std::nullopt)),
            std::string("  ") + std::string(kOutLabel) + "      " + "p" + std::string(15, ' ') +
                "  " + std::string(8, ' ') + "  " + std::string(11, ' ') + "  unknown 00");
}

TEST(MidiLogLine, OnlyExactlyInIsTheInDirection) {
  // Near misses in case, spacing and length; each must fall back to the out form.
  for (std::string_view direction : {"out", "IN", "In", "in ", " in", "", "input", "i"}) {
    SCOPED_TRACE(direction);
    const std::string rest = after_time_stamp(format_midi_log(direction, "p", {}, std::nullopt));
    EXPECT_TRUE(rest.starts_with(std::string("  ") + std::string(kOutLabel)));
  }
  EXPECT_TRUE(after_time_stamp(format_midi_log("in", "p", {}, std::nullopt))
                  .starts_with(std::string("  ") + std::string(kInLabel)));
}

// The port column is always 16 characters: cut on a character boundary, then padded.
TEST(MidiLogLine, PortColumnIsCutAndPaddedByCharacters) {
  struct Case {
    std::string_view name;
    // An owning string, because most of these columns are joined at run time and a view would
    // outlive the temporary.
    std::string column;
  } cases[] = {
      {"abc", "abc" + std::string(13, ' ')},
      {"", std::string(16, ' ')},
      {"exactly_16_chars", "exactly_16_chars"},
      {"twenty_characters_xx", "twenty_character"},
      {"Bühne", "Bühne" + std::string(11, ' ')},
      // 9 characters in 18 bytes: kept whole and padded to 16 characters.
      {"ééééééééé", "ééééééééé" + std::string(7, ' ')},
      // Cut after the 16th character, never inside one.
      {"🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹", "🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹🎹"},
      {"Ωmega Klavier links", "Ωmega Klavier li"},
      // Ill-formed bytes count as one character each and are kept as they are.
      {"\xff\xfe"
       "abc\xc3",
       "\xff\xfe"
       "abc\xc3" +
           std::string(10, ' ')},
      {"\xe2\x82"
       "xxxxxxxxxxxxxxxxxx",
       "\xe2\x82"
       "xxxxxxxxxxxxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rest = after_time_stamp(format_midi_log("out", c.name, {}, std::nullopt));
    // The last six spaces are the four after the label and the two before the port column.
    const std::string prefix = std::string("  ") + std::string(kOutLabel) + "      ";
    ASSERT_TRUE(rest.starts_with(prefix));
    // Everything after the port column is constant for an empty message, so a wrong column width
    // shows up as a mismatch here.
    EXPECT_EQ(rest.substr(prefix.size()),
              c.column + "  " + std::string(8, ' ') + "  " + std::string(11, ' ') + "  unknown 00");
  }
}

TEST(MidiLogLine, LargeSysexShowsItsFirstBytesAndItsLength) {
  Bytes twenty(20, 0x11);
  // Twenty bytes in all: 0xF0, eighteen times 0x11 and 0xF7. The line shows the first three, where
  // 0x11 is 17 in decimal.
  twenty.front() = 0xF0;
  twenty.back() = 0xF7;
  EXPECT_TRUE(after_time_stamp(format_midi_log("in", "x", twenty, std::nullopt))
                  .ends_with("F0 11 11  240  17  17  sysex [20 bytes]"));

  // 64 * 1024 = 65536 bytes: the line must report the full length while still showing three bytes.
  Bytes huge(std::size_t{64} * 1024, 0x7F);
  huge.front() = 0xF0;
  const std::string line = format_midi_log("in", "x", huge, std::nullopt);
  EXPECT_TRUE(line.ends_with("F0 7F 7F  240 127 127  sysex [65536 bytes]")) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The rows cover whole numbers, rounding down (87.349 to 87.3) and a carry into the integer part
// (624.96 to 625.0).
TEST(MidiLogLine, TempoHasExactlyOneDecimal) {
  struct Case {
    double bpm;
    std::string_view suffix;
  } cases[] = {
      {120.0, "→ 120.0 bpm"},  {120.0019, "→ 120.0 bpm"}, {10.0, "→ 10.0 bpm"},
      {624.96, "→ 625.0 bpm"}, {87.349, "→ 87.3 bpm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpm);
    const std::string line = format_midi_log("out", "p", Bytes{0xF8}, c.bpm);
    EXPECT_TRUE(line.ends_with(std::string(c.suffix) + "\x1b[0m")) << line;
  }
}

TEST(MidiLogLine, PrintQueuesOnePlainLine) {
  auto [tx, rx] = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  // The sending end must be installed before printing, so that the line arrives at `rx`, which
  // this test holds.
  set_log_tx(std::move(tx));
  print_midi_log("in", "midi_sync", Bytes{0x90, 0x3C, 0x64}, std::nullopt);
  const auto message = rx.try_recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->kind, LogKind::Plain);
  // Only the end is compared, because the line starts with the time of the call.
  EXPECT_TRUE(message->text.ends_with("note_on ch.1 note.60 vel.100")) << message->text;
  // A second receive finds nothing, so one call queued exactly one message.
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace quorvel::midi_format
