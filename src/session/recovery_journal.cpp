/*
 * Finds where a recovery journal ends by stepping from one part's stated length to the next,
 * without looking at the chapters inside. Each length is checked against the octets left before it
 * is added, so the running size never passes the end of the input.
 */
#include "session/recovery_journal.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kJournalHeaderSize = 3;
constexpr std::uint8_t kSystemJournalBit = 0x40;
constexpr std::uint8_t kChannelJournalsBit = 0x20;
constexpr std::uint8_t kTotalChannelsMask = 0x0F;
constexpr std::size_t kSystemJournalHeaderSize = 2;
constexpr std::size_t kChannelJournalHeaderSize = 3;

// The 10-bit LENGTH at the start of a part's header, when the header fits in `bytes`
// and the part it names does too; nothing otherwise.
std::optional<std::size_t> part_size(std::span<const std::uint8_t> bytes, std::size_t header_size) {
  if (bytes.size() < header_size) {
    return std::nullopt;
  }
  // The low two bits of the first octet are the high bits of the length: 01 04 gives 260.
  const std::size_t length = (static_cast<std::size_t>(bytes[0] & 0x03) << 8) | bytes[1];
  // A length smaller than its own header would make the next part start inside this one.
  if (length < header_size || length > bytes.size()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace

std::optional<std::size_t> recovery_journal_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kJournalHeaderSize) {
    return std::nullopt;
  }
  const std::uint8_t flags = bytes[0];
  std::size_t size = kJournalHeaderSize;
  if ((flags & kSystemJournalBit) != 0) {
    const auto system = part_size(bytes.subspan(size), kSystemJournalHeaderSize);
    if (!system) {
      return std::nullopt;
    }
    size += *system;
  }
  if ((flags & kChannelJournalsBit) != 0) {
    // The field holds one less than the number: 0 means one channel journal, 15 means sixteen.
    const std::size_t channels = (flags & kTotalChannelsMask) + std::size_t{1};
    for (std::size_t i = 0; i < channels; ++i) {
      const auto channel = part_size(bytes.subspan(size), kChannelJournalHeaderSize);
      if (!channel) {
        return std::nullopt;
      }
      size += *channel;
    }
  }
  return size;
}

}  // namespace quorvel
