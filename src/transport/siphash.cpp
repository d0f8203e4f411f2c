/*
 * Hashes a byte span by mixing it, 8 bytes at a time, into four words seeded from the two key
 * halves, then folds those words into one result. A final block is mixed in even when the input is
 * empty or a multiple of 8 bytes long.
 */
#include "transport/siphash.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace quorvel {
namespace {

// Message words are read little-endian, whatever the machine's byte order.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t word = 0;
  // Copying puts no alignment demand on p, which may point anywhere in the input.
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = bytes.size() & ~std::size_t{7};
  for (std::size_t offset = 0; offset < full; offset += 8) {
    s.compress(load_le64(bytes.data() + offset));
  }
  // Last block: the remaining bytes, zero-padded, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) {
    // For 13 bytes, full is 8: bytes 8 to 12 land at shifts 0 to 32, below the length 13 in the
    // top byte.
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - full));
  }
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quorvel
