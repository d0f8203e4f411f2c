#pragma once
// How an RTP MIDI list codes its commands, by the octet a command starts with (RFC 6295):
//
//   0x80-0xBF, 0xE0-0xEF   channel message, two data octets
//   0xC0-0xDF              channel message, one data octet
//   0x00-0x7F              a channel message under running status: the data octets of one
//                          with the status octet of the last channel message before it
//   0xF1, 0xF3 / 0xF2 / 0xF6  system common, one / two / no data octets
//   0xF0, 0xF7             System Exclusive: the first / a later segment, closed by 0xF0
//                          (more segments follow), 0xF7 (the end) or 0xF4 (cancelled)
//   0xF8-0xFF              real time, one octet, which may also stand inside any other
//                          command (it takes effect there, and leaves the command whole)
//   0xF4, 0xF5             undefined system common; 0xF9, 0xFD undefined real time
//
// System common and System Exclusive end running status; real time does not. The first
// channel message of a list carries its status octet.

#include <cstddef>
#include <cstdint>

namespace quorvel::midi_list {

inline constexpr std::uint8_t kSysexStart = 0xF0;
inline constexpr std::uint8_t kSysexEnd = 0xF7;
inline constexpr std::uint8_t kSysexCancel = 0xF4;

constexpr bool is_data(std::uint8_t octet) { return octet < 0x80; }
constexpr bool is_real_time(std::uint8_t octet) { return octet >= 0xF8; }
constexpr bool is_undefined_real_time(std::uint8_t octet) { return octet == 0xF9 || octet == 0xFD; }
constexpr bool is_undefined_common(std::uint8_t octet) { return octet == 0xF4 || octet == 0xF5; }
constexpr bool is_channel_status(std::uint8_t octet) { return octet >= 0x80 && octet < 0xF0; }
constexpr bool closes_sysex(std::uint8_t octet) {
  return octet == kSysexStart || octet == kSysexEnd || octet == kSysexCancel;
}

// The data octets after a channel or system common status octet (not SysEx, not undefined).
constexpr std::size_t data_octets(std::uint8_t status) {
  if (status >= 0xC0 && status < 0xE0) {
    return 1;
  }
  if (status < 0xF0) {
    return 2;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    default:
      return 0;
  }
}

}  // namespace quorvel::midi_list
