#pragma once
// A sequence lock: what one writer publishes for readers that do not wait for it. The writer steps
// `version` to odd, stores each field (an atomic, with release), and steps it to even again when
// the SequenceWrite goes; a reader loads the version (acquire), the fields (acquire), and the
// version again, and keeps what it read only when both versions are the same even number. (Release
// stores and acquire loads of each field rather than fences, which ThreadSanitizer does not
// follow.)
//
// Thread contract: one writer per version; any number of readers.

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace quorvel {

class SequenceWrite {
 public:
  explicit SequenceWrite(std::atomic<std::uint32_t>& version)
      : version_(version), start_(version.load(std::memory_order_relaxed)) {
    // Each field is then stored with release, so none can be seen before this step.
    version_.store(start_ + 1, std::memory_order_relaxed);
  }
  SequenceWrite(const SequenceWrite&) = delete;
  SequenceWrite& operator=(const SequenceWrite&) = delete;
  ~SequenceWrite() { version_.store(start_ + 2, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t>& version_;
  const std::uint32_t start_;
};

// The reading side: what `read` made of the fields (each loaded with acquire) while no
// writer was at them. Nothing when a writer kept them busy through every attempt: a
// reader that must not wait leaves the entry out this once.
template <typename Read>
std::optional<std::invoke_result_t<Read&>> sequence_read(const std::atomic<std::uint32_t>& version,
                                                         Read read, int attempts = 64) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::uint32_t before = version.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      continue;  // being written
    }
    auto value = read();
    // The fields were read with acquire: a field written after `before` shows its odd
    // step here.
    if (version.load(std::memory_order_relaxed) == before) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
