#pragma once
// Test traffic larger than a note: a System Exclusive message of a given size, and a
// short account of how a received message differs from the one expected (a long SysEx
// printed whole would bury the failure).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harness/hex_bytes.hpp"

namespace quorvel::testing_support {

// A System Exclusive message of `size` bytes (3 at least), under the non-commercial
// manufacturer id 0x7D.
inline std::vector<std::uint8_t> sysex_message(std::size_t size) {
  std::vector<std::uint8_t> message(std::max<std::size_t>(size, 3));
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<std::uint8_t>(i % 0x80);
  }
  message.front() = 0xF0;
  message[1] = 0x7D;
  message.back() = 0xF7;
  return message;
}

// How `received` differs from `expected`, in a few words; empty when it does not.
inline std::string message_difference(const std::optional<std::vector<std::uint8_t>>& received,
                                      const std::vector<std::uint8_t>& expected) {
  if (!received) {
    return "nothing arrived (" + std::to_string(expected.size()) + " bytes expected)";
  }
  const auto at =
      std::mismatch(received->begin(), received->end(), expected.begin(), expected.end()).first;
  if (at == received->end() && received->size() == expected.size()) {
    return {};
  }
  const auto index = static_cast<std::size_t>(at - received->begin());
  return std::to_string(received->size()) + " bytes arrived of " + std::to_string(expected.size()) +
         ", the first difference at byte " + std::to_string(index) + ": " +
         hex_bytes(std::span(*received).subspan(
             index, std::min<std::size_t>(received->size() - index, 8)));
}

}  // namespace quorvel::testing_support
