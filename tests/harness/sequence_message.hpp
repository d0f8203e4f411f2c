#pragma once
// Numbered test traffic: 3-byte note-on messages that carry a sequence
// number, so that the receiving side can tell which message arrived (to pair its arrival
// time with the send time) and whether every message arrived intact and in order.
//
// The number is spread over the channel nibble (4 bits) and the two data bytes (7 bits
// each): 18 bits, so it wraps at 262,144 messages. A run longer than that is still
// checked message by message (each must be the one that follows its predecessor).
//
// SequenceChecker is plain data with no allocation, so that a JACK process callback can
// use it; one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::testing_support {

inline constexpr std::uint32_t kSequenceSpace = 1U << 18;

using SequenceMessage = std::array<std::uint8_t, 3>;

inline SequenceMessage sequence_message(std::uint64_t ordinal) {
  const auto number = static_cast<std::uint32_t>(ordinal % kSequenceSpace);
  return {static_cast<std::uint8_t>(0x90U | (number >> 14)),
          static_cast<std::uint8_t>((number >> 7) & 0x7FU),
          static_cast<std::uint8_t>(number & 0x7FU)};
}

// The sequence number of a message made by sequence_message, if it is one.
inline std::optional<std::uint32_t> message_sequence(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 3 || (bytes[0] & 0xF0U) != 0x90U || bytes[1] > 0x7F || bytes[2] > 0x7F) {
    return std::nullopt;
  }
  return ((bytes[0] & 0x0FU) << 14) | (static_cast<std::uint32_t>(bytes[1]) << 7) | bytes[2];
}

// Follows a stream that should be sequence_message(0), (1), (2)...
class SequenceChecker {
 public:
  // Takes the next arrival; true when it is the one expected (intact and in order).
  bool take(std::span<const std::uint8_t> bytes) {
    ++received_;
    const SequenceMessage expected = sequence_message(next_);
    if (bytes.size() == expected.size() && bytes[0] == expected[0] && bytes[1] == expected[1] &&
        bytes[2] == expected[2]) {
      ++next_;
      return true;
    }
    ++faults_;
    // Follow the stream from the message that did arrive, so that one gap counts once.
    if (const auto number = message_sequence(bytes)) {
      next_ = next_ - next_ % kSequenceSpace + *number + 1;
    }
    return false;
  }

  std::uint64_t received() const { return received_; }
  // Arrivals that were not the message expected next (lost before, reordered, damaged).
  std::uint64_t faults() const { return faults_; }
  // All of `count` messages arrived, each intact and in order.
  bool complete(std::uint64_t count) const { return received_ == count && faults_ == 0; }

 private:
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t faults_ = 0;
};

}  // namespace quorvel::testing_support
