#pragma once
// ReceiveBatch: room for the datagrams that one system call takes from a receive socket,
// and the packets in them as views into that room. A reader that waits for the socket
// reads every datagram waiting (up to kSlots) at once, instead of one call per datagram
// and one more to learn that the socket is empty.
//
// Made once, before the data path runs: reading and viewing allocate nothing. The views
// of a batch are valid until its next read. Thread contract: one thread at a time.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "transport/midi_packet.hpp"

namespace quorvel {

// A received packet as it lies in the receiver's buffer.
struct ReceivedView {
  PacketView packet;
  sockaddr_in source{};
  // How many datagrams the system had dropped on the receive socket for want of room
  // when this one was queued: a running count for the socket's life (wrapping at 2^32).
  std::uint32_t socket_drops = 0;
  // When the system queued it, in microseconds on the system clock; 0 when the socket
  // does not stamp arrivals.
  std::uint64_t arrival_us = 0;
};

class ReceiveBatch {
 public:
  static constexpr std::size_t kSlots = 8;

  // Room for `slots` (at least one) datagrams of any size.
  explicit ReceiveBatch(std::size_t slots = kSlots);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  enum class Wait {
    kNo,           // only what waits already
    kForTheFirst,  // up to the socket's receive time-out for the first datagram
  };
  // Takes the datagrams waiting on `socket`: how many (0 when none came, or a signal came
  // first). Only a real socket error is an error.
  Result<std::size_t> read_from(int socket, Wait wait);

  // How many datagrams the last read took; a full batch says that more may be waiting.
  std::size_t size() const { return count_; }
  bool full() const { return count_ == headers_.size(); }
  // Forgets what the last read took.
  void clear() { count_ = 0; }

  // The packet of datagram `index` (< size()); nothing when it was cut short (larger
  // than a datagram may be) or is not a valid packet.
  std::optional<ReceivedView> view(std::size_t index) const;

 private:
  using Control =
      std::array<char, CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))>;

  // Not zeroed: only the bytes received are read, and untouched pages cost nothing.
  std::unique_ptr<std::uint8_t[]> room_;
  std::vector<iovec> parts_;
  std::vector<sockaddr_in> sources_;
  struct alignas(cmsghdr) AlignedControl {
    Control bytes{};
  };
  std::vector<AlignedControl> controls_;
  std::vector<mmsghdr> headers_;
  std::size_t count_ = 0;
};

}  // namespace quorvel
