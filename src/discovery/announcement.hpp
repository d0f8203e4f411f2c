#pragma once
// What this engine puts on the network for one network port: a DNS-SD service
// instance "{port name}@{machine name}" of type "_quorvel._udp.local.", pointing at the
// machine name under ".local." and the port's interface address, with the TXT
// properties "device", "mode" and "hostname"; and for a port offered as a Network MIDI
// session, an instance "{port name} on {machine name}" of type "_apple-midi._udp.local."
// on the session's control port, which needs no TXT properties. Pure values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kQuorvelServiceType = "_quorvel._udp.local.";
// The type session clients (Audio MIDI Setup on a Mac, iPad apps, Windows drivers) browse.
inline constexpr std::string_view kSessionServiceType = "_apple-midi._udp.local.";

struct ServiceAnnouncement {
  std::string service_type;   // kQuorvelServiceType or kSessionServiceType
  std::string instance_name;  // "{port name}@{machine name}", "{port name} on {machine name}"
  std::string host_name;      // ends in ".local."
  std::string address;        // an IPv4 or IPv6 address as text
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  // What the announcement was made from, so that it can be made again under another
  // machine name when the network already has one of that name.
  std::string port_name;
  std::string mode;  // empty for a session
  std::string machine_name;

  // The instance name, a dot, and the service type.
  std::string full_name() const { return instance_name + "." + service_type; }
};

// The machine name under ".local.": "studio" and "studio.local" both give
// "studio.local.", which is kept as it is.
std::string announced_host_name(std::string_view machine_name);

// The same announcement under another machine name: instance name, host name and the
// "hostname" property follow it.
ServiceAnnouncement with_machine_name(const ServiceAnnouncement& announcement,
                                      std::string_view machine_name);

ServiceAnnouncement make_announcement(std::string_view port_name, std::string_view mode,
                                      std::string_view address, std::uint16_t port,
                                      std::string_view machine_name);

// A port's Network MIDI session, on its control port (the data port, the next one, is not
// announced).
ServiceAnnouncement make_session_announcement(std::string_view port_name, std::string_view address,
                                              std::uint16_t control_port,
                                              std::string_view machine_name);

}  // namespace quorvel
