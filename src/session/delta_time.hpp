#pragma once
// Delta times of an RTP MIDI list: the time from one command to the next, in RTP
// timestamp units, coded in one to four octets of seven bits each, most significant
// first, the high bit set on every octet but the last (RFC 6295):
//
//   one octet     0ddddddd                              up to 0x7F
//   two octets    1ccccccc 0ddddddd                     up to 0x3FFF
//   three octets  1bbbbbbb 1ccccccc 0ddddddd            up to 0x1FFFFF
//   four octets   1aaaaaaa 1bbbbbbb 1ccccccc 0ddddddd   up to 0x0FFFFFFF
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

inline constexpr std::uint32_t kMaxDeltaTime = 0x0FFFFFFF;
inline constexpr std::size_t kMaxDeltaTimeSize = 4;

struct DeltaTime {
  std::uint32_t value = 0;
  std::size_t size = 0;  // octets it took

  bool operator==(const DeltaTime&) const = default;
};

// The delta time at the start of `bytes`; nothing when it is cut short or runs past
// four octets.
std::optional<DeltaTime> read_delta_time(std::span<const std::uint8_t> bytes);

// The octets `value` takes: 1 to 4 (a larger value is coded as kMaxDeltaTime).
std::size_t delta_time_size(std::uint32_t value);

// Appends `value`, in as few octets as it takes; a larger value than kMaxDeltaTime is
// coded as kMaxDeltaTime.
void append_delta_time(std::vector<std::uint8_t>& out, std::uint32_t value);

}  // namespace quorvel
