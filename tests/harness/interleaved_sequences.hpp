#pragma once
// Numbered traffic from several senders into one port (sequence_message.hpp): sender s of
// n plays sequence_message(s * stride + k) for k = 0, 1, ..., where stride is
// kSequenceSpace / n, so that a receiver tells each message's sender and its place in
// that sender's stream. InterleavedChecker follows every sender's stream on its own: the
// streams may interleave in any way, but each must arrive whole and in its own order.
// A sender plays at most `stride` messages in one run.
//
// Plain data with no allocation (at most kMaxInterleavedSenders senders), so that a JACK
// process callback can use it; one thread at a time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "harness/sequence_message.hpp"

namespace quorvel::testing_support {

inline constexpr std::size_t kMaxInterleavedSenders = 64;

inline constexpr std::uint32_t interleaved_stride(std::size_t senders) {
  return static_cast<std::uint32_t>(kSequenceSpace / senders);
}

// Message `position` of sender `sender` of `senders`.
inline SequenceMessage interleaved_message(std::size_t sender, std::uint32_t position,
                                           std::size_t senders) {
  return sequence_message(static_cast<std::uint64_t>(sender) * interleaved_stride(senders) +
                          position);
}

class InterleavedChecker {
 public:
  struct Place {
    std::size_t sender = 0;
    std::uint32_t position = 0;
  };

  explicit InterleavedChecker(std::size_t senders = 1)
      : senders_(std::clamp<std::size_t>(senders, 1, kMaxInterleavedSenders)),
        stride_(interleaved_stride(senders_)) {}

  // Takes the next arrival; its sender and place when it is the message that sender's
  // stream expects next (intact and in order).
  std::optional<Place> take(std::span<const std::uint8_t> bytes) {
    const std::optional<std::uint32_t> number = message_sequence(bytes);
    if (!number || *number / stride_ >= senders_) {
      ++strangers_;  // no sender's message: damaged, or from elsewhere
      return std::nullopt;
    }
    const Place place{*number / stride_, *number % stride_};
    ++received_[place.sender];
    if (place.position != next_[place.sender]) {
      ++faults_[place.sender];
      // Follow the stream from the message that did arrive, so that one gap counts once.
      next_[place.sender] = place.position + 1;
      return std::nullopt;
    }
    ++next_[place.sender];
    return place;
  }

  std::size_t senders() const { return senders_; }
  std::uint64_t received(std::size_t sender) const { return received_.at(sender); }
  // Arrivals of the sender's that were not the message expected next (lost before,
  // reordered).
  std::uint64_t faults(std::size_t sender) const { return faults_.at(sender); }
  // Arrivals that were no sender's message.
  std::uint64_t strangers() const { return strangers_; }

  std::uint64_t received() const { return sum(received_) + strangers_; }
  std::uint64_t faults() const { return sum(faults_) + strangers_; }
  // Every sender's `count` messages arrived, each intact and in order, and nothing else.
  bool complete(std::uint64_t count) const {
    for (std::size_t sender = 0; sender < senders_; ++sender) {
      if (received_[sender] != count || faults_[sender] != 0) {
        return false;
      }
    }
    return strangers_ == 0;
  }

 private:
  std::uint64_t sum(const std::array<std::uint64_t, kMaxInterleavedSenders>& counts) const {
    std::uint64_t total = 0;
    for (std::size_t sender = 0; sender < senders_; ++sender) {
      total += counts[sender];
    }
    return total;
  }

  std::size_t senders_;
  std::uint32_t stride_;
  std::array<std::uint32_t, kMaxInterleavedSenders> next_{};
  std::array<std::uint64_t, kMaxInterleavedSenders> received_{};
  std::array<std::uint64_t, kMaxInterleavedSenders> faults_{};
  std::uint64_t strangers_ = 0;
};

}  // namespace quorvel::testing_support
