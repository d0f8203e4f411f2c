#pragma once
// PeerTable: the ports other machines announce, kept from the browse events, and the
// questions the reports and the latency test ask of them. The rules live here, free of
// any mDNS library and of locking: DiscoveryManager guards one table with a mutex and
// feeds it from its browse thread. Not thread-safe by itself.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "console_log/console_log.hpp"
#include "discovery/browse_event.hpp"
#include "discovery/peer_device.hpp"

namespace quorvel {

class PeerTable {
 public:
  // A LAN announcing without end (a faulty or hostile machine) must not grow the table
  // without end: beyond this many ports newcomers are ignored. Far more than a stage
  // or a studio holds.
  static constexpr std::size_t kCapacity = 4096;

  // Announcements whose "hostname" equals `own_hostname` are this engine's own.
  explicit PeerTable(std::string own_hostname, std::size_t capacity = kCapacity)
      : own_hostname_(std::move(own_hostname)), capacity_(capacity) {}

  // Applies one browse event and returns the console lines it causes, in order.
  // While `announce_peers` is false a new peer is added without a line; removals are
  // always reported. After OwnNameChanged, announcements carrying the new name are this
  // engine's own (the daemon logs the change and resolves the known instances again, so
  // that peers of the old name are entered then). A newcomer that finds the table full is ignored;
  // the first one causes a warning, later ones nothing. Texts from announcements are stored fit for
  // one console line (see printable_line).
  std::vector<LogMessage> apply(const BrowseEvent& event, bool announce_peers);

  // Distinct addresses of the other machines' peers, "unknown" left out.
  std::vector<std::string> unique_peer_ips() const;
  // Machines other than this one that announce exactly `device`, sorted by host name.
  std::vector<RemotePeer> peers_for_device(std::string_view device) const;
  // Ports announced by other machines and not configured here, sorted by name.
  std::vector<RemoteDevice> remote_only_devices(const std::set<std::string>& local_devices) const;

  // Every peer, sorted by key (for tests and diagnostics).
  std::vector<PeerDevice> peers() const;
  std::size_t size() const { return entries_.size(); }
  const std::string& own_hostname() const { return own_hostname_; }

  // The table key of a peer: "{device}@{hostname}".
  static std::string key_of(const PeerDevice& peer);

 private:
  struct Entry {
    PeerDevice peer;
    std::string service_name;  // the full name it was resolved under
  };

  std::vector<LogMessage> on_resolved(const ServiceResolved& event, bool announce_peers);
  std::vector<LogMessage> on_removed(const ServiceRemoved& event);

  std::string own_hostname_;
  std::size_t capacity_;
  bool full_reported_ = false;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvel
