/*
 * Copies each message into a vector of its own, so the result does not depend on the input's
 * lifetime.
 */
#include "midi_virtual/message_splitter.hpp"

namespace quorvel {

std::vector<MidiBytes> split_midi_messages(std::span<const std::uint8_t> data) {
  std::vector<MidiBytes> messages;
  for_each_midi_message(data, [&](std::span<const std::uint8_t> message) {
    messages.emplace_back(message.begin(), message.end());
  });
  return messages;
}

}  // namespace quorvel
