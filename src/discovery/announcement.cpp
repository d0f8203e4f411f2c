/*
 * Builds announcements as plain values; nothing here touches the network. Both makers derive the
 * instance name and host name from the port and machine names, and also store those inputs beside
 * the results. with_machine_name depends on that: it reads the stored inputs and runs the matching
 * maker again, so a rename cannot leave a derived field behind.
 */
#include "discovery/announcement.hpp"

namespace quorvel {

std::string announced_host_name(std::string_view machine_name) {
  std::string host(machine_name);
  // The suffix match is exact and case-sensitive: "studio.LOCAL" falls through to the last return
  // and becomes "studio.LOCAL.local.". An empty name becomes ".local.".
  if (host.ends_with(".local.")) {
    return host;
  }
  if (host.ends_with(".local")) {
    return host + ".";
  }
  return host + ".local.";
}

ServiceAnnouncement make_announcement(std::string_view port_name, std::string_view mode,
                                      std::string_view address, std::uint16_t port,
                                      std::string_view machine_name) {
  return ServiceAnnouncement{
      .service_type = std::string(kQuorvelServiceType),
      .instance_name = std::string(port_name) + "@" + std::string(machine_name),
      .host_name = announced_host_name(machine_name),
      .address = std::string(address),
      .port = port,
      .txt = {{"device", std::string(port_name)},
              {"mode", std::string(mode)},
              {"hostname", std::string(machine_name)}},
      .port_name = std::string(port_name),
      .mode = std::string(mode),
      .machine_name = std::string(machine_name),
  };
}

ServiceAnnouncement make_session_announcement(std::string_view port_name, std::string_view address,
                                              std::uint16_t control_port,
                                              std::string_view machine_name) {
  return ServiceAnnouncement{
      .service_type = std::string(kSessionServiceType),
      .instance_name = std::string(port_name) + " on " + std::string(machine_name),
      .host_name = announced_host_name(machine_name),
      .address = std::string(address),
      .port = control_port,
      .txt = {},
      .port_name = std::string(port_name),
      .mode = {},
      .machine_name = std::string(machine_name),
  };
}

ServiceAnnouncement with_machine_name(const ServiceAnnouncement& announcement,
                                      std::string_view machine_name) {
  // Any type other than the session type takes the second path. An instance name altered since it
  // was made is not kept: "keys@studio #2" moved to "studio-2" comes out as "keys@studio-2".
  if (announcement.service_type == kSessionServiceType) {
    return make_session_announcement(announcement.port_name, announcement.address,
                                     announcement.port, machine_name);
  }
  return make_announcement(announcement.port_name, announcement.mode, announcement.address,
                           announcement.port, machine_name);
}

}  // namespace quorvel
