/*
 * Hands events from one thread to another through a ring of slots, with the bytes of long events
 * in a second ring filled and emptied in the same order. The producer pushes a batch and then
 * calls wake(); the consumer sleeps in wait() and empties the slots with drain().
 */
#include "midi_virtual/inbound_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/errno_text.hpp"

namespace quorvel {

Result<std::unique_ptr<InboundQueue>> InboundQueue::create(std::size_t slots,
                                                           std::size_t spill_bytes) {
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC));
  if (!wake_fd) {
    return Error{"eventfd: " + errno_text(errno)};
  }
  return std::unique_ptr<InboundQueue>(new InboundQueue(slots, spill_bytes, std::move(wake_fd)));
}

InboundQueue::InboundQueue(std::size_t slots, std::size_t spill_bytes, UniqueFd wake_fd)
    : mask_(std::bit_ceil(std::max<std::size_t>(slots, 2)) - 1),
      slots_(std::make_unique<ShortMidiEvent[]>(mask_ + 1)),
      // Written by the real-time side: its pages are faulted in here, not there.
      spill_(spill_bytes, ByteRing::Pages::kTouchedNow),
      spill_buffer_(spill_.capacity()),
      wake_fd_(std::move(wake_fd)) {}

bool InboundQueue::push(std::uint32_t endpoint, std::span<const std::uint8_t> event,
                        std::uint64_t played_us) noexcept {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  // With 4 slots the mask is 3: a difference of 3 leaves one slot free, 4 means full.
  const bool has_slot = head - tail_.load(std::memory_order_acquire) <= mask_;
  // 24 bytes stay inline, 25 spill. The spill push is tested last, so an event refused for another
  // reason leaves no record there to be matched with a later slot.
  const bool fits_inline = event.size() <= ShortMidiEvent::kInlineCapacity;
  // A spilled event goes to its ring first: the slot that names it is published last.
  if (!has_slot || event.size() > UINT16_MAX || (!fits_inline && !spill_.push(event))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ShortMidiEvent& slot = slots_[head & mask_];
  slot.played_us = played_us;
  slot.endpoint = endpoint;
  slot.size = static_cast<std::uint16_t>(event.size());
  slot.spilled = !fits_inline;
  if (fits_inline) {
    std::memcpy(slot.bytes.data(), event.data(), event.size());
  }
  head_.store(head + 1, std::memory_order_release);
  return true;
}

void InboundQueue::wake() noexcept {
  const std::uint64_t one = 1;
  // Cannot block: the counter would have to reach 2^64 - 1 first.
  (void)::write(wake_fd_.get(), &one, sizeof one);
}

void InboundQueue::wait() noexcept {
  std::uint64_t count = 0;
  // The read takes the whole counter and zeroes it, so a wake before the wait is not lost and
  // several merge into one.
  while (::read(wake_fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void InboundQueue::stop() noexcept {
  // Set before the wake, so the consumer it rouses finds stopped() true.
  stopped_.store(true, std::memory_order_release);
  wake();
}

}  // namespace quorvel
