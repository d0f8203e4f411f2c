#pragma once
// MdnsDaemon: what discovery asks of an mDNS/DNS-SD responder and browser. The real one
// is AvahiDaemon; tests drive DiscoveryManager with their own.
//
// Thread contract: one owner thread makes every call, never two at once. The daemon
// may run threads of its own; browse events reach the owner's side only through the
// returned channel.

#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "discovery/announcement.hpp"
#include "discovery/browse_event.hpp"

namespace quorvel {

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  // Browses `service_type` ("_name._udp.local."). The channel delivers the events until
  // the daemon stops or fails; then it closes.
  [[nodiscard]] virtual Result<Receiver<BrowseEvent>> browse(std::string_view service_type) = 0;

  // Announces the service (and answers for it) until the daemon stops. An address text
  // that is not an IPv4 or IPv6 address is an error.
  [[nodiscard]] virtual Status register_service(const ServiceAnnouncement& announcement) = 0;

  // Withdraws the announcements of `service_type` made for the port `port_name`, under
  // whatever name they carry now; every other announcement stays. Nothing to do when there
  // is none.
  virtual void withdraw_service(std::string_view service_type, std::string_view port_name) = 0;

  // Withdraws every announcement and ends every browse stream, without waiting for an
  // answer. Further calls fail. Safe to call more than once.
  virtual void shutdown() = 0;
};

}  // namespace quorvel
