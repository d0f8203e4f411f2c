#pragma once
// AvahiDaemon: MdnsDaemon on a running avahi-daemon, reached over the D-Bus system bus
// through libavahi-client. Avahi's callbacks run on its own AvahiThreadedPoll thread;
// they only turn what they see into BrowseEvents for the browse channel. The public
// calls take the poll's lock, so the owner thread may make them while that thread runs.
//
// A process reaches the daemon of the system bus it can see (/run/dbus/system_bus_socket
// in its mount namespace, or $DBUS_SYSTEM_BUS_ADDRESS): tests that simulate several
// machines run one process per machine for that reason.

#include <memory>

#include "base/result.hpp"
#include "discovery/mdns_daemon.hpp"

namespace quorvel {

class AvahiDaemon final : public MdnsDaemon {
 public:
  // Connects to avahi-daemon and starts the poll thread; an error when no daemon answers.
  static Result<std::unique_ptr<AvahiDaemon>> start();

  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;
  ~AvahiDaemon() override;

  Result<Receiver<BrowseEvent>> browse(std::string_view service_type) override;
  Status register_service(const ServiceAnnouncement& announcement) override;
  void withdraw_service(std::string_view service_type, std::string_view port_name) override;
  void shutdown() override;

  struct State;  // the Avahi objects; defined where Avahi is included

 private:
  explicit AvahiDaemon(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace quorvel
