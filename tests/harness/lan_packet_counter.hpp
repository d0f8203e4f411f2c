#pragma once
// LanPacketCounter: counts the UDP datagrams to one port (5353 for mDNS) that the hosts of
// a NetworkLab put on its LAN, over IPv4 and IPv6, each once however many hosts it
// reaches. A thread of its own reads a packet socket in the lab's bridge namespace, where
// every host's link ends: what a link brings in from its host is counted; the copies the
// bridge floods out to the other links, and the one it hands up to itself, are not.
//
// Counting runs from start() until destruction; counts() may be asked from any thread
// meanwhile. Meant for windows in which the LAN is quiet apart from what is counted: the
// thread wakes for every frame on the bridge.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "base/doorbell.hpp"
#include "base/result.hpp"
#include "harness/network_lab.hpp"

namespace quorvel::testing_support {

class LanPacketCounter {
 public:
  struct Counts {
    std::uint64_t ipv4 = 0;
    std::uint64_t ipv6 = 0;
    // Frames the packet socket could not take (its buffer was full): counts are short by
    // at most this many.
    std::uint64_t dropped = 0;
    std::uint64_t total() const { return ipv4 + ipv6; }
  };

  static Result<std::unique_ptr<LanPacketCounter>> start(const NetworkLab& lab,
                                                         std::uint16_t udp_port);
  LanPacketCounter(const LanPacketCounter&) = delete;
  LanPacketCounter& operator=(const LanPacketCounter&) = delete;
  ~LanPacketCounter();

  Counts counts() const;

 private:
  explicit LanPacketCounter(std::uint16_t udp_port) : udp_port_(udp_port) {}
  // The counting thread, inside the bridge's namespace; `set_up` learns how its socket's
  // set-up went.
  void count_on_bridge(const NetworkLab& lab, std::promise<Status> set_up);

  const std::uint16_t udp_port_;
  Doorbell stop_;
  std::atomic<std::uint64_t> ipv4_{0};
  std::atomic<std::uint64_t> ipv6_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace quorvel::testing_support
