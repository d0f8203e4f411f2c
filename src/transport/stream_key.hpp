#pragma once
// StreamKey: one sender's packets for one port, as a receiver follows them: the sender's
// transport id and the port's device hash. A plain value, with a hash for tables; and a
// sender id as two words, as tables publish it to readers in atomics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/machine.hpp"

namespace quorvel {

struct StreamKey {
  Uuid sender_id{};
  std::uint32_t device_hash = 0;
  bool operator==(const StreamKey&) const = default;
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey& key) const {
    std::uint64_t mixed = key.device_hash;
    for (std::size_t i = 0; i < sizeof mixed; ++i) {
      mixed = (mixed << 8) ^ (mixed >> 56) ^ key.sender_id[i];
    }
    // Every input bit into the low bits, which open-addressed tables use.
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 31));
  }
};

inline std::array<std::uint64_t, 2> uuid_words(const Uuid& id) {
  std::array<std::uint64_t, 2> words{};
  std::memcpy(words.data(), id.data(), id.size());
  return words;
}

inline Uuid uuid_of_words(std::uint64_t first, std::uint64_t second) {
  const std::array<std::uint64_t, 2> words{first, second};
  Uuid id{};
  std::memcpy(id.data(), words.data(), id.size());
  return id;
}

}  // namespace quorvel
