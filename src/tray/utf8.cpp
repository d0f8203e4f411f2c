/*
 * Checks text by decoding it one character at a time from the front, stopping at the first bad
 * one. The position moves only past a complete, valid character, and empty text is valid.
 */
#include "tray/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel::tray {
namespace {

// Steps over one encoded character; false when there is none at `at`.
bool step_over_character(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    ++at;
    return true;
  }
  // 0x80-0xBF cannot start a character, 0xC0 and 0xC1 could start only over-long forms, and leads
  // above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
  } else {
    return false;
  }
  if (at + length > text.size()) {
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0U) != 0x80U) {
      return false;
    }
    code = (code << 6U) | (next & 0x3FU);
  }
  // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bytes E0 80 AF decode to 0x2F, below the 0x800 that three bytes must reach, so they fail
  // here.
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return false;
  }
  at += length;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!step_over_character(text, at)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::tray
