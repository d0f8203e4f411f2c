// The one place that includes zlib.
#include "transport/crc32.hpp"

#include <zlib.h>

namespace quorvel {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // zlib's starting value is 0; it applies the initial and final XOR itself.
  return static_cast<std::uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

}  // namespace quorvel
