// Feeds arbitrary datagrams to the packet validation: it must never read out of bounds,
// and whatever it accepts must carry the payload its length field names. Each input is
// tried as it is and with its checksum made right, so that the checks behind the
// checksum (version, length, decoding) are reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "transport/crc32.hpp"
#include "transport/midi_packet.hpp"

namespace {

void check(std::span<const std::uint8_t> datagram) {
  auto parsed = quorvel::parse_datagram(datagram);
  const auto* packet = std::get_if<quorvel::MidiPacket>(&parsed);
  if (packet == nullptr) {
    return;
  }
  if (packet->payload.size() + quorvel::kPacketOverhead > datagram.size()) {
    std::abort();
  }
  // Without filler bytes the packet is exactly what it re-encodes to.
  if (packet->payload.size() + quorvel::kPacketOverhead == datagram.size() &&
      packet->serialize() != std::vector<std::uint8_t>(datagram.begin(), datagram.end())) {
    std::abort();
  }
  (void)packet->parse_pong_data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A receiver never sees more than one datagram holds.
  const std::size_t length = size < quorvel::kMaxDatagramSize ? size : quorvel::kMaxDatagramSize;
  check(std::span(data, length));
  if (length >= quorvel::kChecksumSize) {
    std::vector<std::uint8_t> fixed(data, data + length);
    const std::size_t at = length - quorvel::kChecksumSize;
    const std::uint32_t crc = quorvel::crc32_of(std::span(fixed).first(at));
    for (std::size_t i = 0; i < 4; ++i) {
      fixed[at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    check(fixed);
  }
  return 0;
}
