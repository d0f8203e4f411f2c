/*
 * Reads and writes numbers as seven-bit groups; the writer takes its octet count from
 * delta_time_size, and both clamp to kMaxDeltaTime, so size and output agree.
 */
#include "session/delta_time.hpp"

#include <algorithm>

namespace quorvel {
namespace {

constexpr std::uint8_t kMoreOctets = 0x80;
constexpr std::uint8_t kValueBits = 0x7F;

}  // namespace

std::optional<DeltaTime> read_delta_time(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  // Four octets carry at most 28 bits, so the shifts cannot overflow value.
  const std::size_t available = std::min(bytes.size(), kMaxDeltaTimeSize);
  for (std::size_t i = 0; i < available; ++i) {
    value = (value << 7) | (bytes[i] & kValueBits);
    if ((bytes[i] & kMoreOctets) == 0) {
      return DeltaTime{value, i + 1};
    }
  }
  return std::nullopt;
}

std::size_t delta_time_size(std::uint32_t value) {
  std::size_t size = 1;
  for (std::uint32_t rest = std::min(value, kMaxDeltaTime) >> 7; rest != 0; rest >>= 7) {
    ++size;
  }
  return size;
}

void append_delta_time(std::vector<std::uint8_t>& out, std::uint32_t value) {
  value = std::min(value, kMaxDeltaTime);
  // For 0x123 the size is 2: i = 1 writes 0x80 | 2 = 0x82, then 0x23 follows without the high bit.
  for (std::size_t i = delta_time_size(value); i-- > 1;) {
    out.push_back(static_cast<std::uint8_t>(kMoreOctets | ((value >> (7 * i)) & kValueBits)));
  }
  out.push_back(static_cast<std::uint8_t>(value & kValueBits));
}

}  // namespace quorvel
