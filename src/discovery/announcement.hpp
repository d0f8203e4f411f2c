#pragma once
// What this engine puts on the network for one network port: a DNS-SD service
// instance "{port name}@{machine name}" of type "_quorvel._udp.local.", pointing at the
// machine name under ".local." and the port's interface address, with the TXT
// properties "device", "mode" and "hostname". Pure values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kQuorvelServiceType = "_quorvel._udp.local.";

struct ServiceAnnouncement {
  std::string service_type;   // "_quorvel._udp.local."
  std::string instance_name;  // "{port name}@{machine name}"
  std::string host_name;      // ends in ".local."
  std::string address;        // an IPv4 or IPv6 address as text
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  // What the announcement was made from, so that it can be made again under another
  // machine name when the network already has one of that name.
  std::string port_name;
  std::string mode;
  std::string machine_name;

  // The instance name, a dot, and the service type.
  std::string full_name() const { return instance_name + "." + service_type; }
};

// The machine name under ".local.": "studio" and "studio.local" both give
// "studio.local.", which is kept as it is.
std::string announced_host_name(std::string_view machine_name);

// The same port announced under another machine name: instance name, host name and the
// "hostname" property follow it.
ServiceAnnouncement with_machine_name(const ServiceAnnouncement& announcement,
                                      std::string_view machine_name);

ServiceAnnouncement make_announcement(std::string_view port_name, std::string_view mode,
                                      std::string_view address, std::uint16_t port,
                                      std::string_view machine_name);

}  // namespace quorvel
