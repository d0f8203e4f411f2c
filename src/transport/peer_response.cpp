#include "transport/peer_response.hpp"

#include <utility>

#include "base/text.hpp"
#include "transport/ipv4_address.hpp"

namespace quorvel {

PeerResponse PeerResponse::from_pong(const MidiPacket& pong, const sockaddr_in& source,
                                     std::uint64_t now_us) {
  // The texts come from another machine and end up in the latency report.
  const PongTexts texts = pong.parse_pong_data();
  return PeerResponse{printable_line(texts.hostname), ipv4_text(source),
                      printable_line(texts.version), printable_line(texts.build),
                      now_us >= pong.timestamp_us ? now_us - pong.timestamp_us : 0};
}

}  // namespace quorvel
