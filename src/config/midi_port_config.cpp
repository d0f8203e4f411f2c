/*
 * Answers the yes-or-no questions about a port's text values and parses its session keys, stopping
 * at the first bad one.
 */
#include "config/midi_port_config.hpp"

#include <utility>

#include "base/text.hpp"

namespace quorvel {

bool is_local_network(std::string_view network) {
  // ASCII only: a look-alike letter must not turn a network port into a local one.
  return network.size() == 5 && to_lower_ascii(network) == "local";
}

bool MidiPortConfig::is_local() const { return is_local_network(network); }

bool MidiPortConfig::is_steady() const { return to_lower_ascii(timing) == kTimingSteady; }

bool MidiPortConfig::offers_session() const { return to_lower_ascii(session) == kSessionOn; }

Result<SessionSettings> MidiPortConfig::session_settings() const {
  SessionSettings settings;
  // An unset port must skip the parser, which refuses empty text. The two lists below need no such
  // test, as empty text gives them an empty list.
  if (!session_port.empty()) {
    auto port = parse_session_port(session_port);
    if (!port) {
      return port.error();
    }
    settings.control_port = *port;
  }
  auto invitees = parse_session_connect(session_connect);
  if (!invitees) {
    return invitees.error();
  }
  settings.invitees = std::move(*invitees);
  auto allowed = parse_session_allow(session_allow);
  if (!allowed) {
    return allowed.error();
  }
  settings.allowed = std::move(*allowed);
  return settings;
}

}  // namespace quorvel
