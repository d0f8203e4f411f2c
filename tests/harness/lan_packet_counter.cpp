#include "harness/lan_packet_counter.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::testing_support {
namespace {

constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kIpv6HeaderSize = 40;
// Enough of a frame for its IP and UDP headers; the rest is cut off.
constexpr std::size_t kHeadBytes = 128;
// Room for a burst of frames while the thread is not running.
constexpr int kSocketBuffer = 4 << 20;
// How often the socket's drop count is read while frames keep coming.
constexpr std::uint64_t kStatisticsEvery = 1024;

std::uint16_t read_port(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The destination port of a UDP datagram in an IPv4 packet (its first fragment), if it is one.
std::optional<std::uint16_t> ipv4_udp_port(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4 || packet[9] != kUdp) {
    return std::nullopt;
  }
  const std::size_t header = std::size_t{packet[0] & 0x0FU} * 4;
  const bool first_fragment = ((packet[6] & 0x1FU) | packet[7]) == 0;
  if (!first_fragment || packet.size() < header + 4) {
    return std::nullopt;
  }
  return read_port(packet, header + 2);
}

// The same for IPv6, whose mDNS packets carry no extension headers.
std::optional<std::uint16_t> ipv6_udp_port(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv6HeaderSize + 4 || packet[0] >> 4 != 6 || packet[6] != kUdp) {
    return std::nullopt;
  }
  return read_port(packet, kIpv6HeaderSize + 2);
}

}  // namespace

Result<std::unique_ptr<LanPacketCounter>> LanPacketCounter::start(const NetworkLab& lab,
                                                                  std::uint16_t udp_port) {
  std::unique_ptr<LanPacketCounter> counter(new LanPacketCounter(udp_port));
  std::promise<Status> set_up;
  std::future<Status> outcome = set_up.get_future();
  counter->thread_ =
      std::thread([&lab, self = counter.get(), set_up = std::move(set_up)]() mutable {
        self->count_on_bridge(lab, std::move(set_up));
      });
  if (Status started = outcome.get(); !started) {
    return started.error();  // the thread has ended: the destructor joins it
  }
  return counter;
}

LanPacketCounter::~LanPacketCounter() {
  stop_.ring();
  if (thread_.joinable()) {
    thread_.join();
  }
}

LanPacketCounter::Counts LanPacketCounter::counts() const {
  return {.ipv4 = ipv4_.load(), .ipv6 = ipv6_.load(), .dropped = dropped_.load()};
}

void LanPacketCounter::count_on_bridge(const NetworkLab& lab, std::promise<Status> set_up) {
  lab.enter_switch();
  // Every frame of every device here; cooked, so the payload starts at the IP header.
  const UniqueFd socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  const unsigned bridge = ::if_nametoindex(NetworkLab::kBridge);
  if (!socket || bridge == 0) {
    set_up.set_value(
        Error{std::string("no packet socket on the lab's bridge: ") + errno_text(errno)});
    return;
  }
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  set_up.set_value({});  // `lab` is the starter's: not touched from here on

  const auto add_drops = [&] {
    tpacket_stats statistics{};
    socklen_t length = sizeof statistics;
    if (::getsockopt(socket.get(), SOL_PACKET, PACKET_STATISTICS, &statistics, &length) == 0) {
      dropped_.fetch_add(statistics.tp_drops);  // the kernel resets them as they are read
    }
  };
  std::array<std::uint8_t, kHeadBytes> head{};
  std::uint64_t frames = 0;
  while (true) {
    std::array<pollfd, 2> watched{pollfd{.fd = socket.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = stop_.fd(), .events = POLLIN, .revents = 0}};
    const int ready_count = ::poll(watched.data(), watched.size(), 100);
    if (watched[1].revents != 0) {
      break;
    }
    if (ready_count <= 0) {
      add_drops();
      continue;
    }
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(socket.get(), head.data(), head.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) {
      continue;
    }
    if (++frames % kStatisticsEvery == 0) {
      add_drops();
    }
    // What the bridge sends out of a link, or up to itself, came in on another link.
    if (from.sll_pkttype == PACKET_OUTGOING || static_cast<unsigned>(from.sll_ifindex) == bridge) {
      continue;
    }
    const std::span<const std::uint8_t> packet(
        head.data(), std::min(static_cast<std::size_t>(got), head.size()));
    const std::uint16_t protocol = ntohs(from.sll_protocol);
    if (protocol == ETH_P_IP && ipv4_udp_port(packet) == udp_port_) {
      ipv4_.fetch_add(1);
    } else if (protocol == ETH_P_IPV6 && ipv6_udp_port(packet) == udp_port_) {
      ipv6_.fetch_add(1);
    }
  }
  add_drops();
}

}  // namespace quorvel::testing_support
