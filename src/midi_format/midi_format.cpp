/*
 * Builds the monitor line by appending column after column to one string. Small helpers append a
 * number, a hex byte or padding; the column helpers use them, and format_midi_log joins the
 * columns in their fixed order. fmt_hex, fmt_dec and describe_message run the same column helpers
 * on an empty string, so their text matches what the line shows. print_midi_log passes the
 * finished line to the console log.
 */
#include "midi_format/midi_format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>

#include "base/local_time.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"

namespace quorvel::midi_format {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBrightCyan = "\x1b[96m";
// Three bytes fill both byte columns exactly: "90 3C 64" is 8 characters and "144  60 100" is 11.
constexpr std::size_t kShownBytes = 3;
// Room for the longest line (four-byte port characters, the longest description and a
// tempo), so that building it never reallocates.
constexpr std::size_t kLineCapacity = 224;

// Appends a number in decimal; the line is built with appends so that one message costs
// one allocation.
void append_number(std::string& out, long long value) {
  // A 64-bit value needs at most 20 characters, sign included, so the conversion cannot run out of
  // room.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  // to_chars writes no terminating zero; result.ptr marks the end of the digits.
  out.append(digits.data(), result.ptr);
}

void append_hex_byte(std::string& out, std::uint8_t byte) {
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  // High nibble first: 0x3C gives '3', then 'C'.
  out.push_back(kHexDigits[byte >> 4U]);
  out.push_back(kHexDigits[byte & 0x0FU]);
}

void append_padding(std::string& out, std::size_t used, std::size_t width) {
  // The difference is unsigned and would wrap to a huge count if the text were wider than the
  // column. Text that is too wide is left as it is.
  if (used < width) {
    out.append(width - used, ' ');
  }
}

// The byte columns hold ASCII only, so their byte counts are their character counts.
void append_hex_column(std::string& out, MidiMessageView message) {
  for (std::size_t i = 0; i < message.size() && i < kShownBytes; ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    append_hex_byte(out, message[i]);
  }
}

void append_dec_column(std::string& out, MidiMessageView message) {
  for (std::size_t i = 0; i < message.size() && i < kShownBytes; ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    const std::uint8_t byte = message[i];
    // Pads to three places by hand: 5 gets two spaces, 60 gets one and 144 none.
    out.append(byte < 10 ? 2 : byte < 100 ? 1 : 0, ' ');
    append_number(out, byte);
  }
}

// "{name} ch.{channel}{first_label}{first}[{second_label}{second}]": the shape every
// channel message shares.
void append_channel_message(std::string& out, std::string_view name, long long channel,
                            std::string_view first_label, long long first,
                            std::string_view second_label = {}, long long second = 0) {
  out.append(name).append(" ch.");
  append_number(out, channel);
  out.append(first_label);
  append_number(out, first);
  // An empty label means the message has one value only, so `second` is not shown.
  if (!second_label.empty()) {
    out.append(second_label);
    append_number(out, second);
  }
}

void append_description(std::string& out, MidiMessageView message) {
  // An empty message reads as status 0x00, matches no case below and ends up as "unknown 00".
  const std::uint8_t status = message.empty() ? 0 : message[0];
  // Short messages are not an error here: a data byte that is absent counts as 0, so {0xC9} reads
  // as program 0.
  const long long d1 = message.size() > 1 ? message[1] : 0;
  const long long d2 = message.size() > 2 ? message[2] : 0;
  // The low nibble holds channels 0-15, shown as 1-16: 0x9F is channel 16. The value has no
  // meaning for system messages, which do not use it.
  const long long channel = (status & 0x0FU) + 1;

  // The high nibble picks the channel message. Both 0xF0-0xFF and first bytes below 0x80 fall
  // through to the switch on the whole byte.
  switch (status & 0xF0U) {
    case 0x80:
      return append_channel_message(out, "note_off", channel, " note.", d1, " vel.", d2);
    case 0x90:
      // A note-on with velocity 0 is a note-off in MIDI. It is shown without a velocity, which
      // keeps it distinct from a real 0x8n message; a note-on lacking its velocity byte takes this
      // path too.
      if (d2 == 0) {
        return append_channel_message(out, "note_off", channel, " note.", d1);
      }
      return append_channel_message(out, "note_on", channel, " note.", d1, " vel.", d2);
    case 0xA0:
      return append_channel_message(out, "aftertouch", channel, " note.", d1, " val.", d2);
    case 0xB0:
      return append_channel_message(out, "controller", channel, " #", d1, " val.", d2);
    case 0xC0:
      return append_channel_message(out, "program_change", channel, " prog.", d1);
    case 0xD0:
      return append_channel_message(out, "channel_pressure", channel, " val.", d1);
    case 0xE0:
      // Two 7-bit halves, low one first, centred on 8192: data 00 40 gives 64 * 128 + 0 - 8192 =
      // 0, and 00 00 gives -8192.
      return append_channel_message(out, "pitch_bend", channel, " val.", d2 * 128 + d1 - 8192);
    default:
      break;
  }
  switch (status) {
    case 0xF0:
      out.append("sysex [");
      // The count covers the whole message, including the 0xF0 and any closing 0xF7.
      append_number(out, static_cast<long long>(message.size()));
      out.append(" bytes]");
      return;
    case 0xF2:
      out.append("song_position ");
      // The same low-half-first pair as pitch bend but without the offset: 10 01 gives 1 * 128 +
      // 16 = 144.
      append_number(out, d2 * 128 + d1);
      return;
    case 0xF3:
      out.append("song_select ");
      append_number(out, d1);
      return;
    case 0xF6:
      out.append("tune_request");
      return;
    case 0xF8:
      out.append("clock");
      return;
    case 0xFA:
      out.append("start");
      return;
    case 0xFB:
      out.append("continue");
      return;
    case 0xFC:
      out.append("stop");
      return;
    case 0xFE:
      out.append("active_sensing");
      return;
    case 0xFF:
      out.append("reset");
      return;
    // Reached by the remaining system bytes, such as 0xF4, and by messages that start with a data
    // byte, such as 0x3C.
    default:
      out.append("unknown ");
      append_hex_byte(out, status);
      return;
  }
}

// Appends the description and cuts it to its column's limit. Descriptions are ASCII,
// so a byte is a character.
void append_description_column(std::string& out, MidiMessageView message) {
  // `out` may already hold the earlier columns, so the limit is measured from here and not from
  // the start of the string.
  const std::size_t start = out.size();
  append_description(out, message);
  if (out.size() - start > kDescriptionChars) {
    out.resize(start + kDescriptionChars);
  }
}

// The port's first 16 characters, padded with spaces to 16: cut on a character boundary
// and padded by characters, so the column keeps its width whatever the name's encoding.
void append_port_column(std::string& out, std::string_view port_name) {
  // `shown` is a view into port_name, so cutting the name copies nothing.
  const std::string_view shown = take_chars(port_name, kPortColumnChars);
  out.append(shown);
  // Counts characters, not bytes: "Bühne" is 6 bytes but 5 characters and gets 11 spaces.
  append_padding(out, char_count(shown), kPortColumnChars);
}

}  // namespace

std::string fmt_hex(MidiMessageView message) {
  std::string out;
  append_hex_column(out, message);
  return out;
}

std::string fmt_dec(MidiMessageView message) {
  std::string out;
  append_dec_column(out, message);
  return out;
}

std::string describe_message(MidiMessageView message) {
  std::string out;
  append_description_column(out, message);
  return out;
}

std::string format_midi_log(std::string_view direction, std::string_view port_name,
                            MidiMessageView message, std::optional<double> bpm,
                            std::chrono::system_clock::time_point when) {
  const bool incoming = direction == "in";
  // Chosen once, because the direction label and the tempo suffix must share a colour.
  const std::string_view colour = incoming ? kOrange.sgr : kBrightCyan;

  std::string line;
  line.reserve(kLineCapacity);
  line.append(kDim);
  append_local_time_hms_millis(line, when);
  line.append(kSgrReset).append("  ");
  line.append(colour).append(incoming ? "midi_in " : "midi_out").append(kSgrReset);
  line.append("    ").append("  ");

  append_port_column(line, port_name);
  line.append("  ");

  // Padding depends on what this column added, so its start is noted first: "F8" is 2 characters
  // and gets 6 spaces.
  std::size_t start = line.size();
  append_hex_column(line, message);
  append_padding(line, line.size() - start, kHexColumnChars);
  line.append("  ");

  start = line.size();
  append_dec_column(line, message);
  append_padding(line, line.size() - start, kDecColumnChars);
  line.append("  ");

  // The last fixed column is not padded, so without a tempo the line ends right after the
  // description.
  append_description_column(line, message);

  if (bpm) {
    line.append("  ").append(colour).append("→ ");
    // Fixed to one decimal and rounded, so 99.96 is shown as 100.0.
    fmt::format_to(std::back_inserter(line), "{:.1f}", *bpm);
    line.append(" bpm").append(kSgrReset);
  }
  return line;
}

std::string format_midi_log(std::string_view direction, std::string_view port_name,
                            MidiMessageView message, std::optional<double> bpm) {
  // The clock is read here, so the stamp is the time of this call; the overload above takes the
  // time as an argument, which lets tests fix it.
  return format_midi_log(direction, port_name, message, bpm, std::chrono::system_clock::now());
}

void print_midi_log(std::string_view direction, std::string_view port_name, MidiMessageView message,
                    std::optional<double> bpm) {
  send_log(LogMessage::plain(format_midi_log(direction, port_name, message, bpm)));
}

}  // namespace quorvel::midi_format
