#pragma once
// CRC-32 as zlib computes it (ISO-HDLC / IEEE 802.3: reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF): the packet checksum. A pure function.

#include <cstdint>
#include <span>

namespace quorvel {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
