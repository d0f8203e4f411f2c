#pragma once
// The MIDI monitor line: time stamp, direction, port, the first bytes in hexadecimal
// and decimal, a decoded description and, for clock messages, the tempo.
//
// The line carries its colour sequences whatever the process's colour decision, so the
// console can tell directions apart even in the daemon's plain-text clients.
//
// Nothing here keeps state: every function may be called from any number of threads at
// once. print_midi_log only hands the finished line to send_log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::midi_format {

// One MIDI message, borrowed from whoever holds its bytes; may be empty.
using MidiMessageView = std::span<const std::uint8_t>;

// Widths of the line's columns, in characters.
inline constexpr std::size_t kPortColumnChars = 16;
inline constexpr std::size_t kHexColumnChars = 8;
inline constexpr std::size_t kDecColumnChars = 11;
inline constexpr std::size_t kDescriptionChars = 35;

// The first three bytes (fewer when the message is shorter) as upper-case hex pairs
// joined by single spaces: "90 3C 64". Not padded.
std::string fmt_hex(MidiMessageView message);

// The same bytes in decimal, each right-aligned in three places: "144  60 100". Not padded.
std::string fmt_dec(MidiMessageView message);

// The decoded description ("note_on ch.1 note.60 vel.100", "unknown F4", ...), cut to
// kDescriptionChars characters. Missing data bytes read as 0; an empty message as 0x00.
std::string describe_message(MidiMessageView message);

// The whole monitor line for a message seen at `when`. `direction` selects the "in" form
// only when it is exactly "in"; anything else is shown as out. A tempo adds the
// "→ 120.0 bpm" suffix.
std::string format_midi_log(std::string_view direction, std::string_view port_name,
                            MidiMessageView message, std::optional<double> bpm,
                            std::chrono::system_clock::time_point when);

// The same line stamped with the current time.
std::string format_midi_log(std::string_view direction, std::string_view port_name,
                            MidiMessageView message, std::optional<double> bpm);

// Formats the line for now and queues it on the console log as a Plain message.
void print_midi_log(std::string_view direction, std::string_view port_name, MidiMessageView message,
                    std::optional<double> bpm);

}  // namespace quorvel::midi_format
