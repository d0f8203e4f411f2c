#include "harness/udp_counters.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing_support {

UdpDrops read_udp_drops() {
  // thread-self: a thread that entered a simulated machine reads that machine's counters.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::vector<std::string> names;
  UdpDrops drops;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Udp: ")) {
      continue;
    }
    std::istringstream fields(line.substr(5));
    if (names.empty()) {  // the first line names the columns, the second holds them
      for (std::string name; fields >> name;) {
        names.push_back(name);
      }
      continue;
    }
    for (const std::string& name : names) {
      std::uint64_t value = 0;
      fields >> value;
      if (name == "InErrors") {
        drops.in_errors = value;
      } else if (name == "RcvbufErrors") {
        drops.receive_buffer = value;
      } else if (name == "SndbufErrors") {
        drops.send_buffer = value;
      }
    }
    break;
  }
  return drops;
}

}  // namespace quorvel::testing_support
