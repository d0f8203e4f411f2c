#pragma once
// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds), the
// keyed 64-bit hash behind the device hash. A pure function: safe from any thread.

#include <cstdint>
#include <span>

namespace quorvel {

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1);

}  // namespace quorvel
