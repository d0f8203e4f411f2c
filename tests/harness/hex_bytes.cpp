/*
 * Converts between bytes and their hexadecimal text. What the writer produces, the parser reads
 * back to the same bytes.
 */
#include "harness/hex_bytes.hpp"

#include <charconv>

#include "base/text.hpp"

namespace quorvel::testing_support {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    // High half first: 0x3C gives 3, then C.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

Result<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const std::string_view word : split_whitespace(text)) {
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // The whole word must be digits and fit one byte: "9" gives 0x09, while "0x90" stops at the x
    // and "100" is 256, so both are errors.
    if (failure != std::errc() || end != word.data() + word.size() || value > 0xFF) {
      return Error{"not a hexadecimal byte: " + std::string(word)};
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

}  // namespace quorvel::testing_support
