/*
 * Sorts a MIDI message into one of four filter names by testing its first byte against ranges, and
 * checks names against the same constants.
 */
#include "midi_format/message_class.hpp"

namespace quorvel::midi_format {

std::string_view message_class(std::span<const std::uint8_t> message) {
  if (message.empty()) {
    return kClassShort;
  }
  const std::uint8_t status = message[0];
  // Tested from the top down, so the next test sees only 0xF0-0xF7.
  if (status >= 0xF8) {
    return kClassRealtime;
  }
  if (status >= 0xF0) {
    return kClassSysex;
  }
  if (status >= 0xC0 && status <= 0xCF) {
    return kClassPc;
  }
  return kClassShort;
}

bool is_message_class(std::string_view name) {
  return name == kClassPc || name == kClassRealtime || name == kClassShort || name == kClassSysex;
}

}  // namespace quorvel::midi_format
