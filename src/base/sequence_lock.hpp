#pragma once
// The writing side of a sequence lock: what one writer publishes for readers that do not
// wait for it. The writer steps `version` to odd, stores each field (an atomic, with
// release), and steps it to even again when the SequenceWrite goes; a reader loads the
// version (acquire), the fields (acquire), and the version again, and keeps what it read
// only when both versions are the same even number. (Release stores and acquire loads of
// each field rather than fences, which ThreadSanitizer does not follow.)
//
// Thread contract: one writer per version; any number of readers.

#include <atomic>
#include <cstdint>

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

}  // namespace quorvel
