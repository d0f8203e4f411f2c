#pragma once
// Whether a port's network configuration is usable: "ok", "error" or "missing". Pure
// functions over plain values.

#include <string_view>

#include "config/midi_port_config.hpp"
#include "network/network_info.hpp"

namespace quorvel {

inline constexpr std::string_view kPortStatusOk = "ok";
inline constexpr std::string_view kPortStatusError = "error";
inline constexpr std::string_view kPortStatusMissing = "missing";

// "missing" when the port's mode or network setting is blank (whatever the resolution
// said), "error" when the resolution found no usable interface or address, else "ok".
std::string_view get_port_status(const MidiPortConfig& port, const NetworkInfo& resolved);

// The resolution alone, for a port whose configuration is known to be complete: "error"
// or "ok" as above.
std::string_view get_port_status_for_promotion(const NetworkInfo& resolved);

}  // namespace quorvel
