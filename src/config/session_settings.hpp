#pragma once
// SessionSettings: a port's Network MIDI session as the configuration sets it, parsed from
// the text of its session keys: the control port, the remote sessions to invite and the
// addresses allowed to join. Pure values and pure parsers; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4_network.hpp"
#include "base/result.hpp"

namespace quorvel {

// A configured control port lies in this range: above the privileged ports, and with
// room for its data port.
inline constexpr std::uint16_t kLowestSessionPort = 1024;
inline constexpr std::uint16_t kHighestSessionPort = 65534;

// A remote session to invite, "host:port".
struct SessionInvitee {
  std::string host;        // a dotted IPv4 address, or a host name: letters, digits, - and .
  std::uint16_t port = 0;  // its control port, 1 to 65535

  bool operator==(const SessionInvitee&) const = default;
};

struct SessionSettings {
  std::optional<std::uint16_t> control_port;  // empty: the first free pair from 5004
  std::vector<SessionInvitee> invitees;       // in the order written
  std::vector<Ipv4Network> allowed;           // empty: anyone may join

  // Whether a participant at this address (host byte order) may join.
  bool admits(std::uint32_t host_order_address) const;

  bool operator==(const SessionSettings&) const = default;
};

// The parsers of the session keys' values. An error names the key and the value or entry
// at fault and says what would be valid; the caller adds the port.
//
// "session_port": a decimal number from 1024 to 65534.
Result<std::uint16_t> parse_session_port(std::string_view text);
// "session_connect": "host:port" entries separated by commas, each trimmed; none empty.
Result<std::vector<SessionInvitee>> parse_session_connect(std::string_view text);
// "session_allow": IPv4 addresses or networks ("10.0.0.0/8") separated by commas.
Result<std::vector<Ipv4Network>> parse_session_allow(std::string_view text);

// A strict dotted IPv4 address, host byte order: four decimal numbers from 0 to 255, with
// no leading zeros (which other programs read as octal).
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// A host name that can be handed to the resolver and to nothing else: dot-separated
// labels of 1 to 63 letters, digits and hyphens, none beginning or ending with a hyphen,
// at most 253 characters, the last label not all digits (so that "10.0.0" or "1.2.3.300"
// is never taken for an address).
bool is_valid_host_name(std::string_view text);

}  // namespace quorvel
