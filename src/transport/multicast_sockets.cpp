#include "transport/multicast_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_text.hpp"
#include "transport/ipv4_address.hpp"

namespace quorvel {
namespace {

// `error` is an errno value read right after the failed call: building the message
// allocates, and an allocation may overwrite errno.
Error system_error(std::string_view what, int error) {
  return Error{std::string(what) + ": " + errno_text(error)};
}

// 0, or the errno of the failed call.
template <typename Value>
int set_option(const UniqueFd& socket, int level, int name, const Value& value) {
  // The kernel gets the value's own address and size, so the argument's type must be the one that
  // the option expects: int for the switches, timeval for the time-out, ip_mreq for a membership.
  return ::setsockopt(socket.get(), level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// 0, or the errno of the failed call.
int bind_to(const UniqueFd& socket, const sockaddr_in& address) {
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             ? 0
             : errno;
}

// As large as the system allows: the unprivileged request, which the system caps at
// net.core.rmem_max, then the privileged one, which only CAP_NET_ADMIN may make. Neither
// failing is an error: the socket works with what it has, and loses only bursts.
void enlarge_receive_buffer(const UniqueFd& socket) {
  (void)set_option(socket, SOL_SOCKET, SO_RCVBUF, kWantedReceiveBuffer);
  (void)set_option(socket, SOL_SOCKET, SO_RCVBUFFORCE, kWantedReceiveBuffer);
}

Result<UniqueFd> open_udp_socket() {
  // SOCK_CLOEXEC sets the flag at creation. Setting it later would leave a moment in which another
  // thread's fork and exec could pass the socket on to a child process.
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket) {
    return system_error("socket", errno);
  }
  return socket;
}

std::string join_text(std::string_view interface_ip) {
  return "join " + std::string(kMulticastGroup) + " on " + std::string(interface_ip);
}

// Shared by the functions that join a group or block a sender, so that they name the same group
// and interface pair. The interface is identified by its address, not by name or index.
Result<ip_mreq> membership(std::string_view interface_ip) {
  auto group = parse_ipv4(kMulticastGroup);
  auto interface_address = parse_ipv4(interface_ip);
  if (!group) {
    return group.error();
  }
  if (!interface_address) {
    return interface_address.error();
  }
  ip_mreq request{};
  request.imr_multiaddr = *group;
  request.imr_interface = *interface_address;
  return request;
}

}  // namespace

Result<UniqueFd> open_receive_socket(std::string_view interface_ip) {
  auto request = membership(interface_ip);
  if (!request) {
    return request.error();
  }
  auto socket = open_udp_socket();
  if (!socket) {
    return socket.error();
  }
  const int on = 1;
  if (const int error = set_option(*socket, SOL_SOCKET, SO_REUSEADDR, on)) {
    return system_error("SO_REUSEADDR", error);
  }
  if (const int error = set_option(*socket, SOL_SOCKET, SO_REUSEPORT, on)) {
    return system_error("SO_REUSEPORT", error);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMulticastPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (const int error = bind_to(*socket, any)) {
    return system_error("bind 0.0.0.0:" + std::to_string(kMulticastPort), error);
  }
  if (const int error = set_option(*socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, *request)) {
    return system_error(join_text(interface_ip), error);
  }
  const auto timeout_us = std::chrono::microseconds(kReceiveTimeout).count();
  const timeval timeout{timeout_us / 1'000'000, timeout_us % 1'000'000};
  if (const int error = set_option(*socket, SOL_SOCKET, SO_RCVTIMEO, timeout)) {
    return system_error("SO_RCVTIMEO", error);
  }
  (void)set_option(*socket, IPPROTO_IP, IP_TOS, kLowDelayTos);  // a nicety, not a need
  enlarge_receive_buffer(*socket);
  const int on_overflow = 1;
  if (const int error = set_option(*socket, SOL_SOCKET, SO_RXQ_OVFL, on_overflow)) {
    return system_error("SO_RXQ_OVFL", error);
  }
  // When each datagram arrived, as the system saw it: a steady port learns the transit
  // from it, not from when the dispatcher came round to it.
  const int stamp_arrivals = 1;
  (void)set_option(*socket, SOL_SOCKET, SO_TIMESTAMPNS, stamp_arrivals);  // else: read now
  return socket;
}

Result<int> receive_buffer_bytes(const UniqueFd& receive_socket) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  // If the system grants the whole 8 << 20, this reads back as 16,777,216.
  if (::getsockopt(receive_socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &size) != 0) {
    return system_error("SO_RCVBUF", errno);
  }
  return bytes;
}

Status join_multicast_group(const UniqueFd& receive_socket, std::string_view interface_ip) {
  auto request = membership(interface_ip);
  if (!request) {
    return request.error();
  }
  // Needs no new bind, since the socket already listens on the wildcard address.
  if (const int error = set_option(receive_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, *request)) {
    return system_error(join_text(interface_ip), error);
  }
  return {};
}

Status ignore_sender(const UniqueFd& receive_socket, std::string_view interface_ip,
                     std::string_view sender_ip) {
  auto request = membership(interface_ip);
  if (!request) {
    return request.error();
  }
  auto sender = parse_ipv4(sender_ip);
  if (!sender) {
    return sender.error();
  }
  // The block applies to this pair of group and interface. The same sender heard through another
  // joined interface still gets through.
  ip_mreq_source blocked{};
  blocked.imr_multiaddr = request->imr_multiaddr;
  blocked.imr_interface = request->imr_interface;
  blocked.imr_sourceaddr = *sender;
  if (const int error = set_option(receive_socket, IPPROTO_IP, IP_BLOCK_SOURCE, blocked)) {
    return system_error("ignore " + std::string(sender_ip) + " on " + std::string(interface_ip),
                        error);
  }
  return {};
}

Result<UniqueFd> open_send_socket(std::string_view interface_ip) {
  // Port 0 lets the system choose a free port at bind, so several send sockets can share an
  // interface address.
  auto local = ipv4_endpoint(interface_ip, 0);
  if (!local) {
    return local.error();
  }
  auto socket = open_udp_socket();
  if (!socket) {
    return socket.error();
  }
  if (const int error = bind_to(*socket, *local)) {
    return system_error("bind " + std::string(interface_ip), error);
  }
  // Binding fixes just the source address. Without this option the routing table would choose the
  // interface that multicast leaves by.
  if (const int error = set_option(*socket, IPPROTO_IP, IP_MULTICAST_IF, local->sin_addr)) {
    return system_error("IP_MULTICAST_IF", error);
  }
  (void)set_option(*socket, IPPROTO_IP, IP_TOS, kLowDelayTos);  // a nicety, not a need
  // The engine's own packets come back to it; the receiver knows them by transport id.
  const int loop = 1;
  if (const int error = set_option(*socket, IPPROTO_IP, IP_MULTICAST_LOOP, loop)) {
    return system_error("IP_MULTICAST_LOOP", error);
  }
  const int flags = ::fcntl(socket->get(), F_GETFL);
  // F_SETFL replaces the flags, so the current ones are read first and kept. If reading fails, the
  // second call is skipped, and errno still belongs to the call that failed.
  if (flags < 0 || ::fcntl(socket->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_error("O_NONBLOCK", errno);
  }
  return socket;
}

}  // namespace quorvel
