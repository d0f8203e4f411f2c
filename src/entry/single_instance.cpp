/*
 * Uses a listening loopback socket as the lock: while one process holds the port another cannot
 * take it, and the kernel frees it when the holder ends, even by a crash.
 */
#include "entry/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errno_text.hpp"
namespace quorvel {
namespace {

Error socket_error(const char* what) { return Error{std::string(what) + ": " + errno_text(errno)}; }

}  // namespace

Result<SingleInstanceLock> SingleInstanceLock::acquire(std::uint16_t port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    return socket_error("socket");
  }
  const int on = 1;
  // Like any listener: lets a new engine bind while an old connection lingers.
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return socket_error("bind 127.0.0.1");
  }
  // Needed for the exclusion: on Linux, two SO_REUSEADDR sockets can both bind while neither
  // listens, and then the second one to listen fails.
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return socket_error("listen");
  }
  return SingleInstanceLock(std::move(listener));
}

}  // namespace quorvel
