// Feeds arbitrary terminal input to the decoder, whole and split at a point the input
// chooses. Both must give the same events, and nothing may stay pending after a flush.
// Input layout: byte 0 picks the split point; the rest is what the terminal sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tui_toolkit/input_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::tui;
  if (size < 1) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);  // NOLINT
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  InputDecoder whole;
  std::vector<InputEvent> whole_events;
  whole.feed(bytes, whole_events);
  whole.flush(whole_events);

  InputDecoder pieces;
  std::vector<InputEvent> piece_events;
  pieces.feed(bytes.substr(0, split), piece_events);
  pieces.feed(bytes.substr(split), piece_events);
  pieces.flush(piece_events);

  if (whole.has_pending() || pieces.has_pending() || whole_events != piece_events) {
    std::abort();
  }
  for (const InputEvent& event : whole_events) {
    if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
      if (mouse->column < 0 || mouse->row < 0) {
        std::abort();
      }
    }
  }
  return 0;
}
