// Feeds arbitrary directions, port names and messages to the monitor line formatter.
// Input layout: byte 0 picks the direction, byte 1 the port name's length; the port
// name follows, the rest is the MIDI message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "midi_format/midi_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size < 2) {
    return 0;
  }
  const std::string_view direction = (data[0] & 1U) != 0 ? "in" : "out";
  const std::optional<double> bpm =
      (data[0] & 2U) != 0 ? std::optional<double>(data[0] * 2.5) : std::nullopt;
  const std::size_t name_size = data[1] < size - 2 ? data[1] : size - 2;
  const std::string_view port(reinterpret_cast<const char*>(data + 2), name_size);  // NOLINT
  const midi_format::MidiMessageView message(data + 2 + name_size, size - 2 - name_size);

  const std::string line =
      midi_format::format_midi_log(direction, port, message, bpm, std::chrono::system_clock::now());

  // The port column is the name cut to 16 characters; what follows it is one line.
  const std::string_view column = take_chars(port, midi_format::kPortColumnChars);
  const std::size_t at = line.find(column);
  if (at == std::string::npos) {
    std::abort();
  }
  const std::string_view tail = std::string_view(line).substr(at + column.size());
  if (tail.find('\n') != std::string_view::npos ||
      tail.find(midi_format::describe_message(message)) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
