/*
 * Turns MIDI messages into numbered, stamped packets, sends them to the multicast group, and reads
 * packets from a shared receive socket. Both MIDI send paths go through build_packet(), which
 * checks the size, takes a sequence number and writes the bytes. A single message then goes out at
 * once, while a batch is built in full first and handed over with sendmmsg on Linux or one sendto
 * per packet elsewhere. The receive socket must be made before any transport, since create() takes
 * a handle to it.
 */
#include "transport/transport_manager.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errno_text.hpp"
#include "transport/device_hash.hpp"
#include "transport/ipv4_address.hpp"
#include "transport/multicast_sockets.hpp"

namespace quorvel {
namespace {

Error system_error(int error) { return Error{errno_text(error)}; }

sockaddr_in group_endpoint() {
  // The group is a constant that always parses.
  return *ipv4_endpoint(kMulticastGroup, kMulticastPort);
}

}  // namespace

Result<RecvSocket> TransportManager::create_recv_socket(std::string_view interface_ip) {
  auto socket = open_receive_socket(interface_ip);
  if (!socket) {
    return socket.error();
  }
  return RecvSocket(std::make_shared<const UniqueFd>(std::move(*socket)));
}

Status TransportManager::join_recv_multicast(const RecvSocket& recv_socket,
                                             std::string_view interface_ip) {
  if (!recv_socket) {
    return Error{"no receive socket"};
  }
  return join_multicast_group(*recv_socket, interface_ip);
}

Result<std::shared_ptr<TransportManager>> TransportManager::create(std::string_view interface_ip,
                                                                   RecvSocket recv_socket) {
  // receive_packet() and receive_batch() use the handle without a check and rely on this refusal
  // of an empty one.
  if (!recv_socket) {
    return Error{"no receive socket"};
  }
  auto send_socket = open_send_socket(interface_ip);
  if (!send_socket) {
    return send_socket.error();
  }
  // make_shared needs a public constructor; the private Key type keeps other code from calling it,
  // so transports come only from here.
  return std::make_shared<TransportManager>(Key{}, std::string(interface_ip),
                                            std::move(recv_socket), std::move(*send_socket));
}

TransportManager::TransportManager(Key, std::string interface_ip, RecvSocket recv_socket,
                                   UniqueFd send_socket)
    : interface_ip_(std::move(interface_ip)),
      multicast_addr_(group_endpoint()),
      recv_socket_(std::move(recv_socket)),
      transport_id_(new_uuid_v4()),
      send_socket_(std::move(send_socket)) {}

std::uint32_t TransportManager::device_hash_for(std::string_view port_name) {
  return device_hash(port_name);
}

Status TransportManager::build_packet(std::string_view port_name,
                                      std::span<const std::uint8_t> midi, std::uint64_t played_us,
                                      std::vector<std::uint8_t>& packet) {
  // Checked before a number is taken, so a refused message leaves no gap: after number 7 and a
  // refusal, the next packet carries 8. A number taken below stays used even if the send then
  // fails.
  if (midi.size() > kMaxPayloadSize) {
    return Error{
        fmt::format("a message of {} bytes is larger than one packet can carry (at most {})",
                    midi.size(), kMaxPayloadSize)};
  }
  const SequenceCounters::Ticket ticket = sequences_.next(port_name);
  write_packet(packet, transport_id_, ticket.device_hash, ticket.sequence,
               played_us != 0 ? played_us : current_timestamp_us(), midi);
  return {};
}

Status TransportManager::send_midi_buffered(std::string_view port_name,
                                            std::span<const std::uint8_t> midi,
                                            std::vector<std::uint8_t>& buffer,
                                            std::uint64_t played_us) {
  if (Status built = build_packet(port_name, midi, played_us, buffer); !built) {
    return built;
  }
  // No lock is held here: the system serialises concurrent sends on one socket.
  const ssize_t sent =
      ::sendto(send_socket_.get(), buffer.data(), buffer.size(), 0,
               reinterpret_cast<const sockaddr*>(&multicast_addr_), sizeof multicast_addr_);
  // A datagram is sent whole or not at all, so there is no partial count to handle.
  if (sent < 0) {
    return system_error(errno);
  }
  return {};
}

SendBatch::SendBatch(std::size_t capacity)
    : packets_(capacity),
      pieces_(capacity),
#if defined(__linux__)
      headers_(capacity),
#endif
      outcomes_(capacity) {
  // Only reserved, not filled: its size is the number of packets built so far, and it never
  // exceeds the capacity, so push_back does not allocate.
  message_of_.reserve(capacity);
}

std::span<const Status> TransportManager::send_midi_batch(std::string_view port_name,
                                                          std::span<const StampedMidi> messages,
                                                          SendBatch& batch) {
  // Messages beyond the capacity are not sent. Ten messages with a capacity of 4 give four
  // outcomes, and the caller must pass the other six again.
  messages = messages.first(std::min(messages.size(), batch.capacity()));
  batch.message_of_.clear();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Packets are packed without holes, while outcomes keep the message's own index. If message 1
    // of 0, 1, 2 is too large, packets 0 and 1 carry messages 0 and 2, message_of_ is {0, 2}, and
    // outcomes_[1] keeps the refusal. The buffer meant for the refused message serves the next
    // one.
    std::vector<std::uint8_t>& packet = batch.packets_[batch.message_of_.size()];
    batch.outcomes_[i] = build_packet(port_name, messages[i].bytes, messages[i].played_us, packet);
    if (batch.outcomes_[i]) {
      // Taken after the packet is written, because writing may grow the buffer and move its bytes.
      batch.pieces_[batch.message_of_.size()] = iovec{packet.data(), packet.size()};
      batch.message_of_.push_back(i);
    }
  }
  const std::size_t built = batch.message_of_.size();
#if defined(__linux__)
  // The address and the pointers are set anew on every call, since a batch may have been moved or
  // last used with another transport.
  batch.destination_ = multicast_addr_;
  for (std::size_t i = 0; i < built; ++i) {
    msghdr& header = batch.headers_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &batch.destination_;
    header.msg_namelen = sizeof batch.destination_;
    header.msg_iov = &batch.pieces_[i];
    header.msg_iovlen = 1;
  }
  std::size_t next = 0;
  // With five packets of which the third fails, the first call returns 2, the second fails and
  // marks the third packet's message, and the third call sends the last two. Each pass moves on by
  // at least one packet, so the loop ends.
  while (next < built) {
    // The system sends up to the first datagram that fails; that one gets the error and
    // the rest go on in the next call, so each message has its own outcome as with
    // one send per message.
    const int sent = ::sendmmsg(send_socket_.get(), &batch.headers_[next],
                                static_cast<unsigned int>(built - next), 0);
    // A return of 0 sets no errno, so EAGAIN stands in; the message still gets an error and the
    // loop still advances.
    if (sent <= 0) {
      batch.outcomes_[batch.message_of_[next]] = system_error(sent < 0 ? errno : EAGAIN);
      ++next;
    } else {
      next += static_cast<std::size_t>(sent);
    }
  }
#else
  for (std::size_t i = 0; i < built; ++i) {
    const ssize_t sent =
        ::sendto(send_socket_.get(), batch.pieces_[i].iov_base, batch.pieces_[i].iov_len, 0,
                 reinterpret_cast<const sockaddr*>(&multicast_addr_), sizeof multicast_addr_);
    if (sent < 0) {
      batch.outcomes_[batch.message_of_[i]] = system_error(errno);
    }
  }
#endif
  // Cut to this call's messages, as later entries may hold outcomes of an earlier, larger batch.
  return std::span<const Status>(batch.outcomes_).first(messages.size());
}

void TransportManager::send_ctrl_unicast(std::span<const std::uint8_t> packet,
                                         const sockaddr_in& destination) const {
  (void)::sendto(send_socket_.get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

// Three results are possible: a socket error, an empty optional, or a packet. The batch lives only
// for this call, so the view is turned into a packet of its own before returning.
Result<std::optional<ReceivedPacket>> TransportManager::receive_packet() const {
  ReceiveBatch batch(1);
  auto received = batch.read_from(recv_socket_->get(), ReceiveBatch::Wait::kForTheFirst);
  if (!received) {
    return received.error();
  }
  const std::optional<ReceivedView> view = batch.view(0);
  if (!view) {
    return std::optional<ReceivedPacket>();
  }
  return std::optional(ReceivedPacket{view->packet.to_packet(), view->source, view->socket_drops});
}

// Gives only a count; batch.view() then tells, datagram by datagram, which ones are valid packets.
Result<std::size_t> TransportManager::receive_batch(ReceiveBatch& batch) const {
  return batch.read_from(recv_socket_->get(), ReceiveBatch::Wait::kNo);
}

}  // namespace quorvel
