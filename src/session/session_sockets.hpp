#pragma once
// The two UDP sockets of a network MIDI session: the control port N, which takes
// invitations and ends, and the data port N + 1, which carries the MIDI and the clock
// synchronisation. Both are bound to one IPv4 address (or any) and non-blocking, so that
// the thread that polls them never waits on a read or a send.
//
// Functions are safe from any thread; the sockets close with their UniqueFds.

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

// Where sessions start looking for a free pair of ports when none is given.
inline constexpr std::uint16_t kFirstSessionPort = 5004;

struct SessionSockets {
  UniqueFd control;
  UniqueFd data;
  std::uint16_t control_port = 0;  // the data port is the next one
};

// Binds the pair at `control_port` and the port after it; without one, at the first even
// port from kFirstSessionPort upward whose pair is free on `address`.
Result<SessionSockets> open_session_sockets(const in_addr& address,
                                            std::optional<std::uint16_t> control_port);

}  // namespace quorvel
