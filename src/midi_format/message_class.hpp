#pragma once
// The class of a MIDI message for the monitor filters, decided by its first byte alone.
// Pure; callable from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::midi_format {

// The filter names, lower-case, as the filter commands accept them.
inline constexpr std::string_view kClassPc = "pc";
inline constexpr std::string_view kClassRealtime = "realtime";
inline constexpr std::string_view kClassShort = "short";
inline constexpr std::string_view kClassSysex = "sysex";

// "pc" for 0xC0-0xCF, "sysex" for 0xF0-0xF7 (system common included), "realtime" for
// 0xF8-0xFF, "short" for every other first byte and for an empty message.
std::string_view message_class(std::span<const std::uint8_t> message);

// Whether `name` is one of the four class names (exact, lower-case).
bool is_message_class(std::string_view name);

}  // namespace quorvel::midi_format
