#pragma once
// ByteRing: a fixed-capacity queue of byte records (each a length and that many bytes)
// for exactly one producer thread and one consumer thread. Neither side locks, waits or
// allocates: a record that does not fit is refused, and the producer decides what that
// means. The memory is allocated once, on construction.
//
// Thread contract: push() from the one producer; front_size(), pop(), peek(), peek_head()
// and discard() from the one consumer; capacity() from anyone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quorvel {

class ByteRing {
 public:
  // When the memory is first touched: as records reach it, or at once, on construction,
  // for a ring that a real-time thread writes (a first touch there is a page fault).
  enum class Pages { kTouchedLater, kTouchedNow };

  // Room for `capacity` bytes of records and their 4-byte lengths (rounded up to a power
  // of two).
  explicit ByteRing(std::size_t capacity, Pages pages = Pages::kTouchedLater);
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Producer: appends one record; false, and nothing written, when it does not fit now.
  bool push(std::span<const std::uint8_t> record) noexcept { return push({}, record); }
  // Producer: appends one record made of `head` and then `body`, as push() does.
  bool push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) noexcept;

  // Consumer: the size of the oldest record, if there is one.
  std::optional<std::size_t> front_size() const noexcept;
  // Consumer: copies the oldest record into `out` (at least front_size() bytes) and
  // removes it; false when there is none or `out` is too small.
  bool pop(std::span<std::uint8_t> out) noexcept;
  // Consumer: copies the oldest record into `out` like pop(), but leaves it in the ring.
  bool peek(std::span<std::uint8_t> out) const noexcept;
  // Consumer: copies the first out.size() bytes of the oldest record into `out` and leaves
  // it in the ring; false when there is none or it is shorter.
  bool peek_head(std::span<std::uint8_t> out) const noexcept;
  // Consumer: removes the oldest record unread.
  void discard() noexcept;

  std::size_t capacity() const { return mask_ + 1; }

 private:
  static constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

  void write_at(std::size_t position, std::span<const std::uint8_t> bytes) noexcept;
  void read_at(std::size_t position, std::span<std::uint8_t> bytes) const noexcept;

  const std::size_t mask_;
  const std::unique_ptr<std::uint8_t[]> data_;
  // Running byte counts: head_ written by the producer, tail_ by the consumer, each on its
  // own cache line so that the two sides do not slow each other down.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  static_assert(std::atomic<std::size_t>::is_always_lock_free);
};

}  // namespace quorvel
