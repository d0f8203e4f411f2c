/*
 * Converts a port direction to and from its text; from_str() compares against text(), so both
 * directions share one set of spellings.
 */
#include "midi_virtual/device_mode.hpp"

#include "base/text.hpp"

namespace quorvel {

Result<DeviceMode> DeviceMode::from_str(std::string_view text) {
  const std::string upper = to_upper(text);
  for (const DeviceMode mode : {TX, RX, BIDIR, OFF}) {
    if (upper == mode.text()) {
      return mode;
    }
  }
  return Error{"Invalid mode: " + std::string(text) + ". Use TX, RX, BIDIR, or OFF"};
}

std::string_view DeviceMode::text() const {
  switch (value_) {
    case TX:
      return "TX";
    case RX:
      return "RX";
    case BIDIR:
      return "BIDIR";
    case OFF:
      return "OFF";
  }
  // Reached only when value_ matches none of the four cases.
  return "OFF";
}

}  // namespace quorvel
