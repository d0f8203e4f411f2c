/*
 * Takes several datagrams from a socket with one recvmmsg call and hands each out as a parsed view
 * into memory the object owns. The constructor ties one fixed slice of that memory to each slot.
 * read_from readies the message headers, makes the call and records how many slots were filled;
 * view then parses one filled slot on request and adds its source address and the socket's control
 * data.
 */
#include "transport/receive_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <variant>

#include "base/errno_text.hpp"

namespace quorvel {

ReceiveBatch::ReceiveBatch(std::size_t slots)
    : room_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(slots, 1) *
                                                           kMaxDatagramSize)),
      parts_(std::max<std::size_t>(slots, 1)),
      sources_(parts_.size()),
      controls_(parts_.size()),
      headers_(parts_.size()) {
  // Slot 2, for example, starts 2 * kMaxDatagramSize bytes in. The slices are set only here, and
  // read_from points the headers at them anew.
  for (std::size_t slot = 0; slot < parts_.size(); ++slot) {
    parts_[slot] = {room_.get() + slot * kMaxDatagramSize, kMaxDatagramSize};
  }
}

Result<std::size_t> ReceiveBatch::read_from(int socket, Wait wait) {
  // Cleared first, so that after a failed or empty read view() finds no index in range.
  count_ = 0;
  // The system writes the lengths back: every read starts from the full sizes.
  for (std::size_t slot = 0; slot < headers_.size(); ++slot) {
    msghdr& message = headers_[slot].msg_hdr;
    message = msghdr{};
    message.msg_name = &sources_[slot];
    message.msg_namelen = sizeof sources_[slot];
    message.msg_iov = &parts_[slot];
    message.msg_iovlen = 1;
    message.msg_control = controls_[slot].bytes.data();
    message.msg_controllen = controls_[slot].bytes.size();
    headers_[slot].msg_len = 0;
  }
  // MSG_WAITFORONE blocks for the first datagram only; once it is in, the rest are taken without
  // waiting, so free slots hold nothing up.
  const int flags = wait == Wait::kNo ? MSG_DONTWAIT : MSG_WAITFORONE;
  const int received =
      ::recvmmsg(socket, headers_.data(), static_cast<unsigned>(headers_.size()), flags, nullptr);
  if (received < 0) {
    const int error = errno;
    // An empty socket and an expired receive time-out both come back as EAGAIN.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      return std::size_t{0};
    }
    return Error{errno_text(error)};
  }
  count_ = static_cast<std::size_t>(received);
  return count_;
}

std::optional<ReceivedView> ReceiveBatch::view(std::size_t index) const {
  if (index >= count_) {
    return std::nullopt;
  }
  const mmsghdr& header = headers_[index];
  // A copy, because CMSG_NXTHDR wants a non-const msghdr; it still points at the slot's own
  // control bytes.
  msghdr message = header.msg_hdr;
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    return std::nullopt;  // not a whole datagram: it cannot be checked
  }
  const std::span<const std::uint8_t> datagram(
      static_cast<const std::uint8_t*>(parts_[index].iov_base), header.msg_len);
  auto parsed = parse_datagram_view(datagram);
  const auto* packet = std::get_if<PacketView>(&parsed);
  if (packet == nullptr) {
    return std::nullopt;
  }
  ReceivedView result{*packet, sources_[index], 0, 0};
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
       control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (control->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&result.socket_drops, CMSG_DATA(control), sizeof result.socket_drops);
    } else if (control->cmsg_type == SO_TIMESTAMPNS) {
      timespec arrived{};
      std::memcpy(&arrived, CMSG_DATA(control), sizeof arrived);
      // Whole microseconds, the rest cut off: 2 s and 1,500,999 ns give 2,001,500.
      result.arrival_us = static_cast<std::uint64_t>(arrived.tv_sec) * 1'000'000U +
                          static_cast<std::uint64_t>(arrived.tv_nsec) / 1'000U;
    }
  }
  return result;
}

}  // namespace quorvel
