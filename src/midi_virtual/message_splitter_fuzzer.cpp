// Arbitrary bytes into the splitter: it must never read out of bounds, and what comes
// out must be whole messages found in order in the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "midi_virtual/message_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto messages = quorvel::split_midi_messages(input);
  std::size_t position = 0;
  for (const auto& message : messages) {
    // Each message starts with a status byte and appears later than the one before.
    if (message.empty() || message.front() < 0x80) {
      std::abort();
    }
    bool found = false;
    for (; position + message.size() <= size; ++position) {
      if (std::memcmp(data + position, message.data(), message.size()) == 0) {
        found = true;
        position += message.size();
        break;
      }
    }
    if (!found) {
      std::abort();
    }
    if (message.front() == 0xF0 && message.back() != 0xF7) {
      std::abort();
    }
  }
  return 0;
}
