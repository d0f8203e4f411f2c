#pragma once
// MidiPortConfig: one port section of the configuration file, as text. The meaning of
// the values (direction, loopback, interface) is applied when the port is opened.
// A plain value: copy it freely; no shared state.

#include <array>
#include <string>
#include <string_view>

namespace quorvel {

// The keys a port section reads; every other key is accepted and never used.
inline constexpr std::string_view kModeKey = "mode";
inline constexpr std::string_view kLoopbackKey = "loopback";
inline constexpr std::string_view kNetworkKey = "network";
inline constexpr std::string_view kTimingKey = "timing";
inline constexpr std::array kPortKeys = {kModeKey, kLoopbackKey, kNetworkKey, kTimingKey};

// The values of "timing" (any ASCII case): play what arrives from the network at once, or
// at its sender's time stamp plus one constant latency.
inline constexpr std::string_view kTimingImmediate = "immediate";
inline constexpr std::string_view kTimingSteady = "steady";

struct MidiPortConfig {
  std::string
      mode;  // "tx", "rx", "bidir", "off" (any case) or anything else; empty on a local port
  std::string loopback;  // "on" (any case) means on; "off" by default on a network port
  std::string network;   // "local", or an interface selector: "auto", a name or an IPv4 address
  std::string timing;    // "steady" or "immediate" (any case); empty: not set (immediate)

  // A local port never touches the network: its network is "local" in any ASCII case.
  bool is_local() const;
  // Whether what arrives from the network plays steadily ("steady" in any ASCII case).
  bool is_steady() const;

  bool operator==(const MidiPortConfig&) const = default;
};

// The port's network setting names no network at all ("local" in any ASCII case).
bool is_local_network(std::string_view network);

}  // namespace quorvel
