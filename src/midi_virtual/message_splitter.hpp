#pragma once
// Cutting the bytes that the MIDI system delivers to a destination into single MIDI
// messages. Pure functions over caller-owned bytes; safe from any thread.
//
// The rules, by the byte at the current position:
//   0x00-0x7F                           data byte without status: skipped (no running status)
//   0x80-0xBF, 0xE0-0xEF, 0xF2          3-byte message
//   0xC0-0xDF, 0xF1, 0xF3               2-byte message
//   0xF0                                System Exclusive up to and including the first 0xF7
//   0xF6, 0xF8, 0xFA-0xFC, 0xFE, 0xFF   1-byte message
//   0xF4, 0xF5, 0xF7, 0xF9, 0xFD        skipped
// A message is taken whole, whatever it contains (a real-time byte inside a channel
// message stays in it). A message cut short by the end of the data, or a System
// Exclusive without its 0xF7, is dropped and ends the split.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorvel {

using MidiBytes = std::vector<std::uint8_t>;

namespace splitter_detail {

inline constexpr std::uint8_t kSkip = 0;
inline constexpr std::uint8_t kSystemExclusive = 0xFF;

// Message length by status byte: kSkip, 1 to 3, or kSystemExclusive.
inline constexpr std::array<std::uint8_t, 256> kLengths = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t b = 0x80; b <= 0xBF; ++b) lengths[b] = 3;
  for (std::size_t b = 0xC0; b <= 0xDF; ++b) lengths[b] = 2;
  for (std::size_t b = 0xE0; b <= 0xEF; ++b) lengths[b] = 3;
  lengths[0xF0] = kSystemExclusive;
  lengths[0xF1] = 2;
  lengths[0xF2] = 3;
  lengths[0xF3] = 2;
  for (const int b : {0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}) {
    lengths[static_cast<std::size_t>(b)] = 1;
  }
  return lengths;
}();

}  // namespace splitter_detail

// Calls `on_message(std::span<const std::uint8_t>)` for each complete message, in order.
// Allocates nothing itself; the spans point into `data`.
template <typename OnMessage>
void for_each_midi_message(std::span<const std::uint8_t> data, OnMessage&& on_message) {
  const std::size_t size = data.size();
  std::size_t p = 0;
  while (p < size) {
    const std::uint8_t length = splitter_detail::kLengths[data[p]];
    if (length == splitter_detail::kSkip) {
      ++p;
      continue;
    }
    std::size_t n = length;
    if (length == splitter_detail::kSystemExclusive) {
      const void* end = std::memchr(data.data() + p, 0xF7, size - p);
      if (end == nullptr) {
        return;  // unterminated: dropped
      }
      n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (data.data() + p)) + 1;
    } else if (size - p < n) {
      return;  // truncated: dropped
    }
    on_message(data.subspan(p, n));
    p += n;
  }
}

// The complete messages in `data`, in input order.
std::vector<MidiBytes> split_midi_messages(std::span<const std::uint8_t> data);

}  // namespace quorvel
