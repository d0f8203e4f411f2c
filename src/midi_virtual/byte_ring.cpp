/*
 * Keeps each record as a four-byte length followed by its bytes, in an array whose size is a power
 * of two. Head and tail count bytes and are never wound back; the mask turns them into array
 * offsets, and their difference is the space in use. The producer copies a record in before it
 * advances the head, and the consumer copies it out before it advances the tail, so neither
 * touches bytes the other still owns.
 */
#include "midi_virtual/byte_ring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvel {

// A request for 100 bytes gives a ring of 128 and a mask of 127; the smallest ring is 8 bytes.
ByteRing::ByteRing(std::size_t capacity, Pages pages)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2 * kLengthBytes)) - 1),
      // Not cleared unless asked: pages are otherwise only touched as records reach them.
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(mask_ + 1)) {
  if (pages == Pages::kTouchedNow) {
    std::memset(data_.get(), 0, mask_ + 1);
  }
}

void ByteRing::write_at(std::size_t position, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) {
    return;  // its data may be null, which memcpy must not be given
  }
  // A run that crosses the end of the array is split: in a ring of 128, 5 bytes at offset 126 put
  // 2 at the end and 3 at the start.
  const std::size_t start = position & mask_;
  const std::size_t first = std::min(bytes.size(), capacity() - start);
  std::memcpy(data_.get() + start, bytes.data(), first);
  std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
}

void ByteRing::read_at(std::size_t position, std::span<std::uint8_t> bytes) const noexcept {
  const std::size_t start = position & mask_;
  const std::size_t first = std::min(bytes.size(), capacity() - start);
  std::memcpy(bytes.data(), data_.get() + start, first);
  std::memcpy(bytes.data() + first, data_.get(), bytes.size() - first);
}

bool ByteRing::push(std::span<const std::uint8_t> head_bytes,
                    std::span<const std::uint8_t> body) noexcept {
  const std::size_t size = head_bytes.size() + body.size();
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t used = head - tail_.load(std::memory_order_acquire);
  // With 100 of 128 bytes used, 28 are left, so a record of 24 bytes still fits beside its length.
  if (size > UINT32_MAX || kLengthBytes + size > capacity() - used) {
    return false;
  }
  const auto length = static_cast<std::uint32_t>(size);
  std::uint8_t length_bytes[kLengthBytes];
  std::memcpy(length_bytes, &length, kLengthBytes);
  write_at(head, length_bytes);
  write_at(head + kLengthBytes, head_bytes);
  write_at(head + kLengthBytes + head_bytes.size(), body);
  // Release order makes the length and bytes visible to the consumer no later than the new head.
  head_.store(head + kLengthBytes + size, std::memory_order_release);
  return true;
}

std::optional<std::size_t> ByteRing::front_size() const noexcept {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  // Only equal counts mean an empty ring; a record without bytes reports size 0 instead.
  if (head_.load(std::memory_order_acquire) == tail) {
    return std::nullopt;
  }
  std::uint8_t length_bytes[kLengthBytes];
  read_at(tail, length_bytes);
  std::uint32_t length = 0;
  std::memcpy(&length, length_bytes, kLengthBytes);
  return length;
}

bool ByteRing::pop(std::span<std::uint8_t> out) noexcept {
  const auto size = front_size();
  if (!size || out.size() < *size) {
    return false;
  }
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  read_at(tail + kLengthBytes, out.first(*size));
  // Stored after the copy, because the producer may overwrite this space as soon as it sees the
  // new tail.
  tail_.store(tail + kLengthBytes + *size, std::memory_order_release);
  return true;
}

bool ByteRing::peek(std::span<std::uint8_t> out) const noexcept {
  const auto size = front_size();
  if (!size || out.size() < *size) {
    return false;
  }
  read_at(tail_.load(std::memory_order_relaxed) + kLengthBytes, out.first(*size));
  return true;
}

bool ByteRing::peek_head(std::span<std::uint8_t> out) const noexcept {
  const auto size = front_size();
  if (!size || *size < out.size()) {
    return false;
  }
  read_at(tail_.load(std::memory_order_relaxed) + kLengthBytes, out);
  return true;
}

void ByteRing::discard() noexcept {
  if (const auto size = front_size()) {
    tail_.store(tail_.load(std::memory_order_relaxed) + kLengthBytes + *size,
                std::memory_order_release);
  }
}

}  // namespace quorvel
