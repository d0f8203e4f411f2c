#pragma once
// The two kinds of UDP socket the transport uses, with their options:
// - the engine's one receive socket, bound to 0.0.0.0:47910 and a member of the group on
//   each interface that a port uses, with a 50 ms receive time-out (blocking otherwise),
//   a buffer as large as the system allows, so that a burst of MIDI (a patch-bank dump)
//   waits there while the dispatcher is busy, and the count of datagrams the system
//   dropped for want of room attached to each datagram received (SO_RXQ_OVFL);
// - a port's send socket, bound to its interface address, sending to the group from that
//   interface with multicast loop on, non-blocking so that a full buffer is an error.
// Both set the low-delay type-of-service byte. Functions are safe from any thread; each
// returned socket closes with its UniqueFd.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

inline constexpr std::string_view kMulticastGroup = "239.0.100.1";
inline constexpr std::uint16_t kMulticastPort = 47910;
inline constexpr int kLowDelayTos = 0x10;
inline constexpr std::chrono::milliseconds kReceiveTimeout{50};
// What the receive socket's buffer asks for. Without privileges the system grants at
// most twice net.core.rmem_max (212,992 bytes by default: a few hundred small packets);
// a process with CAP_NET_ADMIN gets the whole request.
inline constexpr int kWantedReceiveBuffer = 8 << 20;

// A receive socket joined to the group on `interface_ip` (dotted IPv4).
Result<UniqueFd> open_receive_socket(std::string_view interface_ip);

// The receive buffer the system granted, in bytes as it counts them (twice the request:
// half of it goes to bookkeeping).
Result<int> receive_buffer_bytes(const UniqueFd& receive_socket);

// Adds the group membership on a further interface to a receive socket. Joining the
// same interface twice is the caller's to avoid (the system refuses it).
Status join_multicast_group(const UniqueFd& receive_socket, std::string_view interface_ip);

// Makes the receive socket's membership on `interface_ip` ignore datagrams sent from
// `sender_ip`: the system drops them before they reach the socket, so they wake no reader
// and count as no drop. The membership must exist; ignoring a sender twice is an error.
Status ignore_sender(const UniqueFd& receive_socket, std::string_view interface_ip,
                     std::string_view sender_ip);

// A send socket bound to `interface_ip` with a port the system picks.
Result<UniqueFd> open_send_socket(std::string_view interface_ip);

}  // namespace quorvel
