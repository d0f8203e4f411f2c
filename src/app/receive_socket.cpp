#include "app/receive_socket.hpp"

#include "transport/multicast_sockets.hpp"

namespace quorvel {

Result<ReceiveSocket::Attachment, ReceiveSocket::AttachFailure> ReceiveSocket::attach(
    const std::string& address) {
  std::optional<Error> join_failure;
  if (!socket_) {
    auto created = TransportManager::create_recv_socket(address);
    if (!created) {
      return AttachFailure{AttachFailure::Step::kSocket, created.error(), std::nullopt};
    }
    socket_ = std::move(*created);
    joined_.insert(address);
  } else if (joined_.insert(address).second) {
    if (Status joined = TransportManager::join_recv_multicast(socket_, address); !joined) {
      join_failure = joined.error();
    }
  }
  auto transport = TransportManager::create(address, socket_);
  if (!transport) {
    return AttachFailure{AttachFailure::Step::kTransport, transport.error(),
                         std::move(join_failure)};
  }
  sender_addresses_.insert(address);
  return Attachment{std::move(*transport), std::move(join_failure)};
}

void ReceiveSocket::note_port(std::string_view name, DeviceMode mode, bool loopback) {
  const std::uint32_t hash = TransportManager::device_hash_for(name);
  const bool transmits = mode == DeviceMode::TX || mode == DeviceMode::BIDIR;
  const bool receives = mode == DeviceMode::RX || mode == DeviceMode::BIDIR;
  // Names that differ only in case are one port on the wire.
  hears_own_packets_ = hears_own_packets_ || (mode == DeviceMode::BIDIR && loopback) ||
                       (transmits && receiving_names_.contains(hash)) ||
                       (receives && transmitting_names_.contains(hash));
  if (transmits) {
    transmitting_names_.insert(hash);
  }
  if (receives) {
    receiving_names_.insert(hash);
  }
}

void ReceiveSocket::ignore_own_packets() {
  if (hears_own_packets_ || !socket_) {
    return;
  }
  for (const std::string& sender : sender_addresses_) {
    for (const std::string& membership : joined_) {
      // Each pair is tried once. A failure (a membership whose join failed) changes
      // nothing the user sees: the dispatcher still knows its own packets and drops them.
      if (ignored_senders_.emplace(membership, sender).second) {
        (void)ignore_sender(*socket_, membership, sender);
      }
    }
  }
}

}  // namespace quorvel
