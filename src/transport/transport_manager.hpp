#pragma once
// TransportManager: the network end of one network port. It sends the port's MIDI as
// packets to the group 239.0.100.1:47910 from a socket bound to the port's interface,
// and holds a handle to the engine's one receive socket, on which the packets of every
// port and the latency test's pings and pongs arrive.
//
// Transports are shared (std::shared_ptr) between the port table, forwarding threads and
// the receive dispatcher; the send socket closes with the last holder, the receive
// socket with the last of all transports and the application.
// Thread contract: send_midi_buffered, send_midi_batch and send_ctrl_unicast may be called
// from any number of threads at once (each caller with its own buffer or batch);
// receive_packet and receive_batch are called by one thread, the dispatcher. Everything else is set
// once at creation.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/machine.hpp"
#include "base/result.hpp"
#include "base/stamped_midi.hpp"
#include "base/unique_fd.hpp"
#include "transport/midi_packet.hpp"
#include "transport/receive_batch.hpp"
#include "transport/sequence_counters.hpp"

namespace quorvel {

// The engine-wide receive socket, shared by every transport and the application.
using RecvSocket = std::shared_ptr<const UniqueFd>;

struct ReceivedPacket {
  MidiPacket packet;
  sockaddr_in source{};
  // How many datagrams the system had dropped on the receive socket for want of room
  // when this one was queued: a running count for the socket's life (wrapping at 2^32).
  std::uint32_t socket_drops = 0;
};

// What batch sends reuse from one call to the next, so that a sender that keeps one
// allocates nothing once its packet buffers have grown: a packet buffer, a message header
// and an outcome for each message of a batch.
class SendBatch {
 public:
  // Room for batches of up to `capacity` messages.
  explicit SendBatch(std::size_t capacity);

  std::size_t capacity() const { return packets_.size(); }

 private:
  friend class TransportManager;

  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<iovec> pieces_;
#if defined(__linux__)
  std::vector<mmsghdr> headers_;
  sockaddr_in destination_{};  // the headers' (non-const) copy of the group's address
#endif
  std::vector<std::size_t> message_of_;  // the message each built packet carries
  std::vector<Status> outcomes_;
};

class TransportManager {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The receive socket, joined to the group on `interface_ip`. An address text that is
  // not a dotted IPv4 address (such as "not found") is an error.
  static Result<RecvSocket> create_recv_socket(std::string_view interface_ip);

  // Adds the group membership on a further interface to the receive socket. Once per
  // interface address: the caller keeps the set of addresses already joined.
  static Status join_recv_multicast(const RecvSocket& recv_socket, std::string_view interface_ip);

  // A transport with a fresh transport_id, a new send socket on `interface_ip` and fresh
  // sequence counters. On an error the receive-socket handle is released.
  static Result<std::shared_ptr<TransportManager>> create(std::string_view interface_ip,
                                                          RecvSocket recv_socket);

  static std::uint32_t device_hash_for(std::string_view port_name);

  TransportManager(Key, std::string interface_ip, RecvSocket recv_socket, UniqueFd send_socket);
  TransportManager(const TransportManager&) = delete;
  TransportManager& operator=(const TransportManager&) = delete;

  // Builds one MIDI data packet for `port_name` into `buffer` (emptied first, capacity
  // kept) and sends it to the group at once: one datagram per call, nothing held back.
  // The packet's time stamp is `played_us`, when the message was played into the port;
  // when that is not known (0), the time the packet is built.
  // Never waits: a full socket buffer comes back as an error, as does any send error.
  // A message larger than one datagram can carry (kMaxPayloadSize) is refused with an
  // error naming its size; nothing is sent and no sequence number is used.
  Status send_midi_buffered(std::string_view port_name, std::span<const std::uint8_t> midi,
                            std::vector<std::uint8_t>& buffer, std::uint64_t played_us = 0);

  // Sends each of `messages` (at most the batch's capacity) as send_midi_buffered does,
  // one datagram each in order, with as few system calls as the system allows. The
  // outcome of each message, in order, is valid until the batch is used again.
  std::span<const Status> send_midi_batch(std::string_view port_name,
                                          std::span<const StampedMidi> messages, SendBatch& batch);

  // Sends packet bytes to one address from the send socket; errors are dropped.
  void send_ctrl_unicast(std::span<const std::uint8_t> packet,
                         const sockaddr_in& destination) const;

  // Waits up to 50 ms for one datagram on the receive socket and reads it whole. A
  // time-out or a datagram that is not a valid packet gives no packet; only a real
  // socket error is an error.
  Result<std::optional<ReceivedPacket>> receive_packet() const;

  // Reads the datagrams waiting on the receive socket into `batch` without waiting (see
  // ReceiveBatch): how many, 0 when none waits; only a real socket error is an error. For
  // a caller that waits for the socket itself.
  Result<std::size_t> receive_batch(ReceiveBatch& batch) const;

  const std::string& interface_ip() const { return interface_ip_; }
  const sockaddr_in& multicast_addr() const { return multicast_addr_; }
  const RecvSocket& recv_socket() const { return recv_socket_; }
  const Uuid& transport_id() const { return transport_id_; }

 private:
  // Set once at creation.
  const std::string interface_ip_;
  const sockaddr_in multicast_addr_;
  const RecvSocket recv_socket_;
  const Uuid transport_id_;
  const UniqueFd send_socket_;

  // The packet of `midi` for `port_name`, stamped `played_us` (0: now), into `packet`; an
  // error for a message that is too large, which uses no sequence number.
  Status build_packet(std::string_view port_name, std::span<const std::uint8_t> midi,
                      std::uint64_t played_us, std::vector<std::uint8_t>& packet);

  // Internally locked.
  SequenceCounters sequences_;
};

}  // namespace quorvel
