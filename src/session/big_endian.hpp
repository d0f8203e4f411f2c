#pragma once
// Big-endian (network order) integers in byte buffers, as RTP and the session protocol
// lay them out. The caller has checked that the bytes are there.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::big_endian {

template <typename T>
T load(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | at[i]);
  }
  return value;
}

inline std::uint16_t load16(const std::uint8_t* at) { return load<std::uint16_t>(at); }
inline std::uint32_t load32(const std::uint8_t* at) { return load<std::uint32_t>(at); }
inline std::uint64_t load64(const std::uint8_t* at) { return load<std::uint64_t>(at); }

template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

}  // namespace quorvel::big_endian
