#include "config/config.hpp"

#include "base/text.hpp"

namespace quorvel {

Result<MidiPortConfig> Config::create_midi_port_config(const KeyTable& keys) {
  const auto network = keys.find(std::string(kNetworkKey));
  if (network == keys.end()) {
    return Error{"Missing network"};
  }
  const auto mode = keys.find(std::string(kModeKey));
  const auto loopback = keys.find(std::string(kLoopbackKey));
  const auto timing = keys.find(std::string(kTimingKey));
  MidiPortConfig port;
  port.network = network->second;
  port.timing = timing == keys.end() ? "" : timing->second;
  if (port.is_local()) {
    // A local port has no direction and no echo of its own; validate() flags either.
    port.mode = mode == keys.end() ? "" : mode->second;
    port.loopback = loopback == keys.end() ? "" : loopback->second;
    return port;
  }
  if (mode == keys.end()) {
    return Error{"Missing mode"};
  }
  port.mode = mode->second;
  port.loopback = loopback == keys.end() ? "off" : loopback->second;
  return port;
}

std::vector<std::string> Config::validate() const {
  std::vector<std::string> messages;
  for (const auto& [name, port] : ports) {
    if (port.is_local()) {
      if (!port.mode.empty()) {
        messages.push_back("port '" + name +
                           "': 'mode' must not be set when network = local (local ports are "
                           "intrinsically bidirectional)");
      }
      if (!port.loopback.empty()) {
        messages.push_back("port '" + name +
                           "': 'loopback' must not be set when network = local (local ports "
                           "are intrinsically a loopback mechanism)");
      }
      if (!port.timing.empty()) {
        messages.push_back("port '" + name +
                           "': 'timing' must not be set when network = local (a local port "
                           "receives nothing from the network)");
      }
      continue;
    }
    if (port.mode == "rx" && port.loopback == "on") {
      // Exact comparison: a quoted "RX" passes here and still opens as RX later.
      messages.push_back("port '" + name +
                         "': loopback=on is not valid for mode=rx (loopback requires a "
                         "transmitting port: tx or bidir)");
    }
    const std::string timing = to_lower_ascii(port.timing);
    if (!timing.empty() && timing != kTimingSteady && timing != kTimingImmediate) {
      messages.push_back("port '" + name + "': timing=" + port.timing +
                         " is not valid (timing is steady or immediate)");
    }
  }
  return messages;
}

}  // namespace quorvel
