/*
 * Uses a listening loopback socket as a lock, which lasts as long as the caller keeps the returned
 * descriptor open.
 */
#include "tray/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvel::tray {

std::optional<UniqueFd> hold_single_instance_port(std::uint16_t port) {
  // Close-on-exec keeps programs started later from inheriting the socket and holding the port
  // after the tray exits.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    return std::nullopt;
  }
  const int on = 1;
  // Like any listener: a new tray may bind while an old connection lingers.
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening matters too: on Linux, SO_REUSEADDR lets two sockets bind the same port while
  // neither listens.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::nullopt;
  }
  return listener;
}

}  // namespace quorvel::tray
