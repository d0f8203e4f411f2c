#pragma once
// PeerResponse: what one accepted pong tells the latency test: who answered, from which
// address, running which engine, and the round trip. Plain data.

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "transport/midi_packet.hpp"

namespace quorvel {

struct PeerResponse {
  std::string hostname;
  std::string ip;  // the pong's source address, dotted
  std::string version;
  std::string build;
  std::uint64_t rtt_us = 0;

  bool operator==(const PeerResponse&) const = default;

  // Reads a pong received from `source` at `now_us` (microseconds since the epoch). The
  // pong carries its ping's send time, so the difference is the round trip; a clock that
  // went backwards gives 0. The texts are made fit for one console line (printable_line).
  static PeerResponse from_pong(const MidiPacket& pong, const sockaddr_in& source,
                                std::uint64_t now_us);
};

}  // namespace quorvel
