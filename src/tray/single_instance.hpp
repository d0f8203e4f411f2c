#pragma once
// The one-tray rule: a tray holds a TCP listener on 127.0.0.1:21929 for its whole life.
// Nothing is ever accepted on it; a second tray simply cannot bind.

#include <cstdint>
#include <optional>

#include "base/unique_fd.hpp"

namespace quorvel::tray {

inline constexpr std::uint16_t kTrayInstancePort = 21929;

// The bound listener, or nullopt when the port is taken (or cannot be bound at all).
std::optional<UniqueFd> hold_single_instance_port(std::uint16_t port = kTrayInstancePort);

}  // namespace quorvel::tray
