#pragma once
// The device hash: the 32-bit number that stands for a port name on the wire, so that
// same-named ports on different machines meet without any negotiation. Every engine
// must compute the same value for the same name:
//   low 32 bits of SipHash-1-3(k0 = 0, k1 = 0) over UTF-8(full Unicode lower case of
//   the name) followed by one byte 0xFF.
// Names that differ only in letter case are the same port. A pure function: safe from
// any thread.

#include <cstdint>
#include <string_view>

namespace quorvel {

// Header values that mark the control packets instead of a port. A port whose name
// happens to hash to one of them is taken for that kind by every receiver.
inline constexpr std::uint32_t kPingDeviceHash = 0xFFFFFFFE;
inline constexpr std::uint32_t kPongDeviceHash = 0xFFFFFFFF;

std::uint32_t device_hash(std::string_view port_name);

}  // namespace quorvel
