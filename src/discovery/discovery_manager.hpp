#pragma once
// DiscoveryManager: announces this engine's network ports by DNS-SD, and the Network MIDI
// sessions of those that offer one, and keeps a table of the ports other machines
// announce, fed by a browse thread of its own.
//
// Thread contract:
// - create, start_browsing, register_device, register_session, withdraw_session,
//   shutdown, moving and destruction belong to the owner (the engine's main thread), one
//   call at a time.
// - The queries (get_unique_peer_ips, get_peers_for_device, get_remote_only_devices),
//   set_announce_peers, announce_peers and hostname may be called from any thread,
//   while the browse thread updates the table.
// - The browse thread holds the peer table's mutex for one whole event, and logs its
//   lines while holding it, taking the announce flag's mutex inside (order: peers, then
//   announce). A query holds the table's mutex for the whole query.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/doorbell.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "discovery/mdns_daemon.hpp"
#include "discovery/peer_device.hpp"
#include "discovery/peer_table.hpp"

namespace quorvel {

class DiscoveryManager {
 public:
  // Starts the mDNS daemon (Avahi) with an empty peer table; the daemon's error when
  // none can be reached. The machine name is fixed here.
  static Result<DiscoveryManager> create();
  // The same on a daemon of the caller's choosing, under a given machine name.
  static DiscoveryManager with_daemon(std::unique_ptr<MdnsDaemon> daemon, std::string hostname);

  DiscoveryManager(DiscoveryManager&& other) noexcept;
  DiscoveryManager& operator=(DiscoveryManager&& other) noexcept;
  DiscoveryManager(const DiscoveryManager&) = delete;
  DiscoveryManager& operator=(const DiscoveryManager&) = delete;
  // Does what shutdown does (including its pause), then waits for the browse thread.
  ~DiscoveryManager();

  // Browses "_quorvel._udp.local." and starts the browse thread, which rings
  // `table_changed` (when given) after each change it made to the table. When the stream
  // ends (daemon stopped or gone) the thread logs one warning and ends; the table keeps
  // its last content.
  Status start_browsing(std::shared_ptr<const Doorbell> table_changed = nullptr);

  // Announces a port: "{port_name}@{hostname}" pointing at `address` and `port`, with the
  // TXT properties "device", "mode" and "hostname".
  Status register_device(std::string_view port_name, std::string_view mode,
                         std::string_view address, std::uint16_t port);

  // Offers a port's Network MIDI session to session clients: "{port_name} on {hostname}"
  // of type "_apple-midi._udp.local.", pointing at `address` and the session's control
  // port, with no TXT properties. A port has one session: announcing it again replaces
  // the last announcement. It stays until withdraw_session or shutdown, and is renamed
  // as the port's announcement is when the network already has the name.
  Status register_session(std::string_view port_name, std::string_view address,
                          std::uint16_t control_port);
  // Withdraws the port's session announcement, if any; its announcement to other Quorvel
  // engines stays.
  void withdraw_session(std::string_view port_name);

  std::vector<std::string> get_unique_peer_ips() const;
  // Every port other machines announce.
  std::vector<PeerDevice> get_peers() const;
  std::vector<RemotePeer> get_peers_for_device(std::string_view device) const;
  std::vector<RemoteDevice> get_remote_only_devices(
      const std::set<std::string>& local_devices) const;

  // While false (the initial value) new peers are added without a console line.
  void set_announce_peers(bool announce);
  bool announce_peers() const;

  // This machine's name as announced: the machine name, or the name Avahi proposed
  // when another machine on the network already had it.
  std::string hostname() const;

  // Asks the daemon to stop (withdrawing every announcement, sessions included, and ending
  // the browse stream) without awaiting it, then pauses 200 ms.
  void shutdown();

 private:
  // Shared with the browse thread.
  struct Shared {
    explicit Shared(std::string hostname) : peers(std::move(hostname)) {}
    mutable Mutex peers_mutex;
    PeerTable peers GUARDED_BY(peers_mutex);
    mutable Mutex announce_mutex ACQUIRED_AFTER(peers_mutex);
    bool announce GUARDED_BY(announce_mutex) = false;
  };

  DiscoveryManager(std::unique_ptr<MdnsDaemon> daemon, std::string hostname);
  static void browse_loop(std::shared_ptr<Shared> shared, Receiver<BrowseEvent> events,
                          std::shared_ptr<const Doorbell> table_changed);
  void release();

  // Set once at creation: the machine name announcements are made from (the daemon
  // announces them under the new name after a collision).
  std::string hostname_;
  std::unique_ptr<MdnsDaemon> daemon_;  // null once moved from
  std::shared_ptr<Shared> shared_;
  std::thread browse_thread_;
};

}  // namespace quorvel
