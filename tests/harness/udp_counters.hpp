#pragma once
// The UDP drop counters of the calling thread's network namespace (the "Udp:" lines of
// /proc/thread-self/net/snmp), so that a test or a benchmark can tell what the system
// dropped from what the engine lost.

#include <cstdint>

namespace quorvel::testing_support {

struct UdpDrops {
  std::uint64_t in_errors = 0;
  std::uint64_t receive_buffer = 0;
  std::uint64_t send_buffer = 0;
};

// All zero when the counters cannot be read.
UdpDrops read_udp_drops();

}  // namespace quorvel::testing_support
