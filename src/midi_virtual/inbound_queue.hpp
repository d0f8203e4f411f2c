#pragma once
// InboundQueue: the hand-off from a MIDI system's real-time thread to the thread that
// calls the read procedures. The real-time side never locks and never allocates:
//   - an event of up to ShortMidiEvent::kInlineCapacity bytes (every channel, system
//     common and real-time message, and short System Exclusive) travels inline in a
//     fixed slot of a single-producer ring;
//   - a longer event puts its bytes in a ByteRing and only its size in the slot (the
//     slower path: two copies, still lock-free);
//   - after a batch, wake() writes an eventfd once, so the delivering thread sleeps in
//     the kernel while nothing arrives and costs no CPU.
// An event that finds no room is dropped and counted (the delivering thread is far
// behind; blocking the MIDI system would be worse).
//
// Thread contract: push() and wake() from the one producer (the MIDI system's thread);
// wait() and drain() from the one consumer; stop() and dropped() from anyone.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "midi_virtual/byte_ring.hpp"

namespace quorvel {

// One MIDI event with its bytes inline (a small-buffer message): 40 bytes, no pointer.
struct ShortMidiEvent {
  static constexpr std::size_t kInlineCapacity = 24;

  std::uint64_t played_us = 0;  // when it was played into the endpoint (system clock)
  std::uint32_t endpoint = 0;
  std::uint16_t size = 0;
  bool spilled = false;  // the bytes wait in the spill ring, not in `bytes`
  std::array<std::uint8_t, kInlineCapacity> bytes{};
};

class InboundQueue {
 public:
  // Room for `slots` events (a power of two) and `spill_bytes` of long events.
  static Result<std::unique_ptr<InboundQueue>> create(std::size_t slots, std::size_t spill_bytes);
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Producer: queues one event for `endpoint`, played at `played_us`; false (dropped,
  // counted) without room.
  bool push(std::uint32_t endpoint, std::span<const std::uint8_t> event,
            std::uint64_t played_us) noexcept;
  // Producer: wakes the consumer once for everything pushed since the last wake.
  void wake() noexcept;

  // Consumer: blocks until woken (by wake() or stop()).
  void wait() noexcept;
  // Consumer: hands every queued event to `deliver(endpoint, bytes, played_us)`, oldest
  // first; the number handed over.
  template <typename Deliver>
  std::size_t drain(Deliver&& deliver);

  // Anyone: wakes the consumer for good; stopped() is true from then on.
  void stop() noexcept;
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Events dropped for want of room, since creation.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  InboundQueue(std::size_t slots, std::size_t spill_bytes, UniqueFd wake_fd);

  const std::size_t mask_;
  const std::unique_ptr<ShortMidiEvent[]> slots_;
  ByteRing spill_;
  std::vector<std::uint8_t> spill_buffer_;  // the consumer's, sized once
  const UniqueFd wake_fd_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stopped_{false};
  static_assert(std::atomic<std::size_t>::is_always_lock_free &&
                std::atomic<std::uint64_t>::is_always_lock_free &&
                std::atomic<bool>::is_always_lock_free);
};

template <typename Deliver>
std::size_t InboundQueue::drain(Deliver&& deliver) {
  std::size_t count = 0;
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  for (; tail != head; ++tail, ++count) {
    const ShortMidiEvent& event = slots_[tail & mask_];
    if (event.spilled) {
      const std::span<std::uint8_t> bytes(spill_buffer_.data(), event.size);
      if (spill_.pop(bytes)) {
        deliver(event.endpoint, std::span<const std::uint8_t>(bytes), event.played_us);
      }
    } else {
      deliver(event.endpoint, std::span<const std::uint8_t>(event.bytes.data(), event.size),
              event.played_us);
    }
    // Released one by one, so the producer gets room back while delivery goes on.
    tail_.store(tail + 1, std::memory_order_release);
  }
  return count;
}

}  // namespace quorvel
