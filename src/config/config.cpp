/*
 * Turns the key table of one section into a port configuration and checks a complete configuration
 * for settings that contradict each other. Building a port fails only on an absent required key
 * and keeps values as written, so wrong values surface later in validate(). That check walks the
 * ports in order, collects messages instead of stopping at the first, and treats local and network
 * ports separately. A list of the sessions seen so far travels through the walk, so that a port is
 * compared with those before it.
 */
#include "config/config.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.hpp"

namespace quorvel {
namespace {

// The session keys with their values, in the order the manual lists them.
std::array<std::pair<std::string_view, std::string_view>, 4> session_keys(
    const MidiPortConfig& port) {
  // The pairs are views into the strings of port, so the array must not outlive it.
  return {{{kSessionKey, port.session},
           {kSessionPortKey, port.session_port},
           {kSessionConnectKey, port.session_connect},
           {kSessionAllowKey, port.session_allow}}};
}

// A session takes its control port and the data port after it.
struct ConfiguredSession {
  // Points to the caller's name and does not copy it; the name must live as long as the list.
  const std::string* port_name = nullptr;
  std::uint16_t control_port = 0;
};

// The messages about one network port's session keys. A session with a valid control
// port of its own joins `sessions`, against which later ports are checked.
void validate_session(const std::string& name, const MidiPortConfig& port,
                      std::vector<ConfiguredSession>& sessions,
                      std::vector<std::string>& messages) {
  const std::string prefix = "port '" + name + "': ";
  // Case is ignored in the comparison, so "ON" works, while the message below quotes the value as
  // the user wrote it.
  const std::string session = to_lower_ascii(port.session);
  if (!session.empty() && session != kSessionOn && session != kSessionOff) {
    // What the other keys mean depends on a value that is not known.
    messages.push_back(prefix + "session=" + port.session + " is not valid (session is on or off)");
    return;
  }
  // An absent session counts as off. Every other session key that is set then gets its own
  // message, because it would have no effect.
  if (session != kSessionOn) {
    for (const auto& [key, value] : session_keys(port)) {
      if (key != kSessionKey && !value.empty()) {
        messages.push_back(prefix + std::string(key) +
                           " is set but session is off (set session = on to offer the port as a "
                           "Network MIDI session)");
      }
    }
    return;
  }
  if (!port.session_port.empty()) {
    if (auto control_port = parse_session_port(port.session_port); !control_port) {
      messages.push_back(prefix + control_port.error().text);
    } else {
      for (const ConfiguredSession& earlier : sessions) {
        // Sessions take two ports each, so control ports need a distance of at least 2. After
        // 5004, which also uses 5005, both 5003 and 5005 overlap, and 5006 is free.
        if (std::abs(int{earlier.control_port} - int{*control_port}) <= 1) {
          messages.push_back(prefix + "session_port=" + port.session_port +
                             " overlaps the session of port '" + *earlier.port_name +
                             "' (a session takes its port and the next one)");
        }
      }
      // Added after the loop, so a port is not compared with itself, and added even when it
      // overlaps, so later ports are checked against it too.
      sessions.push_back({&name, *control_port});
    }
  }
  // Runs whatever the port check found, so one pass can report several mistakes of the same port.
  if (auto invitees = parse_session_connect(port.session_connect); !invitees) {
    messages.push_back(prefix + invitees.error().text);
  }
  if (auto allowed = parse_session_allow(port.session_allow); !allowed) {
    messages.push_back(prefix + allowed.error().text);
  }
}

}  // namespace

Result<MidiPortConfig> Config::create_midi_port_config(const KeyTable& keys) {
  const auto network = keys.find(std::string(kNetworkKey));
  if (network == keys.end()) {
    return Error{"Missing network"};
  }
  // Keeps an absent key apart from one with an empty value: a missing mode is an error below, an
  // empty one is not.
  const auto value_of = [&keys](std::string_view key) -> std::optional<std::string> {
    const auto found = keys.find(std::string(key));
    return found == keys.end() ? std::nullopt : std::optional(found->second);
  };
  const auto mode = value_of(kModeKey);
  const auto loopback = value_of(kLoopbackKey);
  MidiPortConfig port;
  port.network = network->second;
  port.timing = value_of(kTimingKey).value_or("");
  port.session = value_of(kSessionKey).value_or("");
  port.session_port = value_of(kSessionPortKey).value_or("");
  port.session_connect = value_of(kSessionConnectKey).value_or("");
  port.session_allow = value_of(kSessionAllowKey).value_or("");
  // is_local() is asked only after network has been filled in.
  if (port.is_local()) {
    // A local port has no direction and no echo of its own; validate() flags either.
    port.mode = mode.value_or("");
    port.loopback = loopback.value_or("");
    return port;
  }
  if (!mode) {
    return Error{"Missing mode"};
  }
  port.mode = *mode;
  // The default is written for network ports only. On a local port validate() would report it as a
  // loopback the user had set.
  port.loopback = loopback.value_or("off");
  return port;
}

std::vector<std::string> Config::validate() const {
  std::vector<std::string> messages;
  // Shared by all ports of this walk; an overlap is therefore reported once, at the later of the
  // two ports.
  std::vector<ConfiguredSession> sessions;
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
      for (const auto& [key, value] : session_keys(port)) {
        if (!value.empty()) {
          messages.push_back("port '" + name + "': '" + std::string(key) +
                             "' must not be set when network = local (a local port is not "
                             "offered on the network)");
        }
      }
      // The checks below concern network ports, so a local port's session keys are not reported a
      // second time.
      continue;
    }
    if (port.mode == "rx" && port.loopback == "on") {
      // Exact comparison: a quoted "RX" passes here and still opens as RX later.
      messages.push_back("port '" + name +
                         "': loopback=on is not valid for mode=rx (loopback requires a "
                         "transmitting port: tx or bidir)");
    }
    // Case is ignored here, unlike in the mode and loopback check above, and an empty timing is
    // accepted.
    const std::string timing = to_lower_ascii(port.timing);
    if (!timing.empty() && timing != kTimingSteady && timing != kTimingImmediate) {
      messages.push_back("port '" + name + "': timing=" + port.timing +
                         " is not valid (timing is steady or immediate)");
    }
    validate_session(name, port, sessions, messages);
  }
  return messages;
}

}  // namespace quorvel
