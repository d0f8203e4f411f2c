#pragma once
// ReceiveSocket: the one receive socket that every network port of a configuration
// shares, with its group joins and the rule that keeps the engine's own packets off it.
// attach() is the only way a port gets a transport: it creates the socket on first use,
// joins the group once per interface address and wraps a transport around it, for the
// start-up sequence and for the promotion of a loopback-only port alike.
//
// Thread contract: the engine's main thread alone calls it. The socket itself is shared
// with the transports (and so with the receive dispatcher) by reference count.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/result.hpp"
#include "midi_virtual/device_mode.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {

class ReceiveSocket {
 public:
  // A transport on the shared socket; a failed join leaves the port set up (the socket
  // still hears the group on the interfaces it did join).
  struct Attachment {
    std::shared_ptr<TransportManager> transport;
    std::optional<Error> join_failure;
  };
  // Where attaching stopped: no socket could be created, or no transport.
  struct AttachFailure {
    enum class Step { kSocket, kTransport };
    Step step;
    Error error;
    std::optional<Error> join_failure;  // the join that came before a failed transport
  };

  Result<Attachment, AttachFailure> attach(const std::string& address);

  // Records the name on the wire of a port about to open, and whether the engine hears
  // its own packets from now on: a BIDIR port with loopback on, or a receiving port that
  // shares its name on the wire with another port of this engine that transmits.
  void note_port(std::string_view name, DeviceMode mode, bool loopback);

  // Unless a port hears the engine's own packets, makes each membership of the socket
  // ignore datagrams sent from the addresses of the transports attached so far: the
  // engine's own packets back through the multicast loop, which the dispatcher would wake
  // only to drop. No other engine sends from these addresses (one engine runs per network
  // stack). Called again whenever a membership or a transport is added.
  void ignore_own_packets();

  // Null until the first port attached.
  const RecvSocket& socket() const { return socket_; }
  // The interface addresses on which the socket joined the group.
  const std::unordered_set<std::string>& joined_addresses() const { return joined_; }
  bool hears_own_packets() const { return hears_own_packets_; }

 private:
  RecvSocket socket_;
  std::unordered_set<std::string> joined_;
  std::unordered_set<std::string> sender_addresses_;  // of the transports attached
  bool hears_own_packets_ = false;
  std::unordered_set<std::uint32_t> transmitting_names_;
  std::unordered_set<std::uint32_t> receiving_names_;
  // The (membership, sender) address pairs the socket was told to ignore.
  std::set<std::pair<std::string, std::string>> ignored_senders_;
};

}  // namespace quorvel
