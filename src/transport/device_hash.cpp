#include "transport/device_hash.hpp"

#include <array>
#include <span>
#include <string>

#include "base/text.hpp"
#include "transport/siphash.hpp"

namespace quorvel {
namespace {

constexpr std::uint8_t kNameTerminator = 0xFF;

std::uint32_t hash_lowered(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(siphash13(bytes, 0, 0) & 0xFFFFFFFFu);
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint32_t device_hash(std::string_view port_name) {
  // For ASCII the full Unicode lower case is plain ASCII lower case; doing it on the
  // stack keeps the common case free of allocation and of ICU.
  constexpr std::size_t kStackLimit = 255;
  if (port_name.size() <= kStackLimit && is_ascii(port_name)) {
    std::array<std::uint8_t, kStackLimit + 1> bytes;  // only the written part is read
    std::size_t n = 0;
    for (char c : port_name) {
      const bool upper = c >= 'A' && c <= 'Z';
      bytes[n++] = static_cast<std::uint8_t>(upper ? c - 'A' + 'a' : c);
    }
    bytes[n++] = kNameTerminator;
    return hash_lowered(std::span(bytes.data(), n));
  }
  std::string lowered = to_lower(port_name);
  lowered.push_back(static_cast<char>(kNameTerminator));
  return hash_lowered(
      std::span(reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()));
}

}  // namespace quorvel
