// Feeds arbitrary pong payloads to the str8 reader: it must never read out of bounds,
// and every text it returns must be valid UTF-8 of at most 255 source bytes' worth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/text.hpp"
#include "transport/midi_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::MidiPacket pong;
  pong.payload.assign(data, data + size);
  const quorvel::PongTexts texts = pong.parse_pong_data();
  for (const std::string* text : {&texts.hostname, &texts.version, &texts.build}) {
    // Each source byte becomes at most one U+FFFD (three bytes).
    if (!quorvel::is_valid_utf8(*text) || text->size() > 3 * quorvel::kMaxStr8Bytes) {
      std::abort();
    }
  }
  // Reading at every position with a shrinking count of valid bytes.
  const auto bytes = std::span(data, size);
  for (std::size_t pos = 0; pos <= size && pos < 64; ++pos) {
    if (auto read = quorvel::read_str(bytes, size - pos / 2, pos)) {
      if (read->next > size || read->next <= pos) {
        std::abort();
      }
    }
  }
  return 0;
}
