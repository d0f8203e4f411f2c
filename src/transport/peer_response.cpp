#include "transport/peer_response.hpp"

#include <utility>

#include "transport/ipv4_address.hpp"

namespace quorvel {

PeerResponse PeerResponse::from_pong(const MidiPacket& pong, const sockaddr_in& source,
                                     std::uint64_t now_us) {
  PongTexts texts = pong.parse_pong_data();
  return PeerResponse{std::move(texts.hostname), ipv4_text(source), std::move(texts.version),
                      std::move(texts.build),
                      now_us >= pong.timestamp_us ? now_us - pong.timestamp_us : 0};
}

}  // namespace quorvel
