#pragma once
// MidiPortConfig: one port section of the configuration file, as text. The meaning of
// the values (direction, loopback, interface, session) is applied when the port is opened.
// A plain value: copy it freely; no shared state.

#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/session_settings.hpp"

namespace quorvel {

// The keys a port section reads; every other key is accepted and never used.
inline constexpr std::string_view kModeKey = "mode";
inline constexpr std::string_view kLoopbackKey = "loopback";
inline constexpr std::string_view kNetworkKey = "network";
inline constexpr std::string_view kTimingKey = "timing";
inline constexpr std::string_view kSessionKey = "session";
inline constexpr std::string_view kSessionPortKey = "session_port";
inline constexpr std::string_view kSessionConnectKey = "session_connect";
inline constexpr std::string_view kSessionAllowKey = "session_allow";
inline constexpr std::array kPortKeys = {kModeKey,           kLoopbackKey,    kNetworkKey,
                                         kTimingKey,         kSessionKey,     kSessionPortKey,
                                         kSessionConnectKey, kSessionAllowKey};

// The values of "timing" (any ASCII case): play what arrives from the network at once, or
// at its sender's time stamp plus one constant latency.
inline constexpr std::string_view kTimingImmediate = "immediate";
inline constexpr std::string_view kTimingSteady = "steady";

// The values of "session" (any ASCII case): whether the port is offered as a Network MIDI
// session, which other systems' session clients can join.
inline constexpr std::string_view kSessionOn = "on";
inline constexpr std::string_view kSessionOff = "off";

struct MidiPortConfig {
  std::string
      mode;  // "tx", "rx", "bidir", "off" (any case) or anything else; empty on a local port
  std::string loopback;  // "on" (any case) means on; "off" by default on a network port
  std::string network;   // "local", or an interface selector: "auto", a name or an IPv4 address
  std::string timing;    // "steady" or "immediate" (any case); empty: not set (immediate)
  // The Network MIDI session; each empty when not set.
  std::string session;          // "on" or "off" (any case); not set: off
  std::string session_port;     // the control port; not set: searched for at run time
  std::string session_connect;  // "host:port, ...": remote sessions to invite
  std::string session_allow;    // "address or network, ...": who may join; not set: anyone

  // A local port never touches the network: its network is "local" in any ASCII case.
  bool is_local() const;
  // Whether what arrives from the network plays steadily ("steady" in any ASCII case).
  bool is_steady() const;
  // Whether the port is offered as a Network MIDI session ("on" in any ASCII case).
  bool offers_session() const;
  // The session keys parsed, for a port that offers a session; on a value that validate()
  // reports, the first such error.
  Result<SessionSettings> session_settings() const;

  bool operator==(const MidiPortConfig&) const = default;
};

// The port's network setting names no network at all ("local" in any ASCII case).
bool is_local_network(std::string_view network);

}  // namespace quorvel
