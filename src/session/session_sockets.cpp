/*
 * Opens the control and data sockets of a session as one pair on adjacent ports.
 * open_session_sockets() either tries the one pair asked for or walks upward through even ports,
 * and bind_pair() makes each attempt. Failures travel up as an errno with the port concerned, so
 * that the search can tell a taken port from other errors; only the outermost function turns them
 * into text.
 */
#include "session/session_sockets.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "base/errno_text.hpp"

namespace quorvel {
namespace {

// 65534, so that the data port after it, 65535, still fits in 16 bits.
constexpr std::uint16_t kLastControlPort = std::numeric_limits<std::uint16_t>::max() - 1;

std::string endpoint_text(const in_addr& address, std::uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

// A non-blocking UDP socket bound to `address`:`port`; the errno of the failure otherwise.
Result<UniqueFd, int> bind_udp(const in_addr& address, std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    return errno;
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  endpoint.sin_addr = address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    // The errno is copied into the result before `socket` is destroyed, so closing it cannot
    // change the value returned.
    return errno;
  }
  return socket;
}

Error bind_error(const in_addr& address, std::uint16_t port, int error) {
  return Error{"cannot bind the session port " + endpoint_text(address, port) + ": " +
               errno_text(error)};
}

// The pair at `control_port`, or the errno and the port that failed.
Result<SessionSockets, std::pair<int, std::uint16_t>> bind_pair(const in_addr& address,
                                                                std::uint16_t control_port) {
  auto control = bind_udp(address, control_port);
  if (!control) {
    return std::pair{control.error(), control_port};
  }
  const auto data_port = static_cast<std::uint16_t>(control_port + 1);
  auto data = bind_udp(address, data_port);
  // Returning here closes the control socket too, so a half-bound pair does not keep its port
  // while the search goes on.
  if (!data) {
    return std::pair{data.error(), data_port};
  }
  return SessionSockets{
      .control = std::move(*control), .data = std::move(*data), .control_port = control_port};
}

}  // namespace

Result<SessionSockets> open_session_sockets(const in_addr& address,
                                            std::optional<std::uint16_t> control_port) {
  if (control_port) {
    // Port 0 would make the system pick any port, and the data socket would not be next to it.
    if (*control_port == 0 || *control_port > kLastControlPort) {
      return Error{"a session's control port must be 1 to " + std::to_string(kLastControlPort)};
    }
    auto pair = bind_pair(address, *control_port);
    if (!pair) {
      return bind_error(address, pair.error().second, pair.error().first);
    }
    return std::move(*pair);
  }
  // `port` is wider than 16 bits so that the loop can end: 65534 + 2 is 65536 here, but would wrap
  // to 0 in a uint16_t.
  for (unsigned port = kFirstSessionPort; port <= kLastControlPort; port += 2) {
    auto pair = bind_pair(address, static_cast<std::uint16_t>(port));
    if (pair) {
      return std::move(*pair);
    }
    // Only a taken port is worth another try; an address this host does not have, for one, would
    // fail alike at every pair.
    if (pair.error().first != EADDRINUSE) {
      return bind_error(address, pair.error().second, pair.error().first);
    }
  }
  return Error{"no free pair of session ports on " + endpoint_text(address, kFirstSessionPort) +
               " and above"};
}

}  // namespace quorvel
