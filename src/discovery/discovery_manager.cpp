/*
 * Keeps a live table of peers found over mDNS and announces this machine's own devices and
 * sessions through an MdnsDaemon. Browse events travel from the daemon through a channel to one
 * background thread, which applies them to the table in Shared, logs the resulting lines and rings
 * an optional doorbell. Queries read that table under peers_mutex, while registrations go straight
 * to the daemon. Teardown must end the daemon before joining the thread, because the thread leaves
 * its loop only when the channel ends or an exception is thrown.
 */
#include "discovery/discovery_manager.hpp"

#include <chrono>
#include <utility>

#include "base/machine.hpp"
#include "console_log/console_log.hpp"
#include "discovery/announcement.hpp"
#include "discovery/avahi_daemon.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Time for the daemon to send its goodbyes before the process may end.
constexpr auto kShutdownPause = 200ms;

constexpr const char* kBrowseStopped =
    "mDNS browse stopped — peer discovery inactive. Use 'console restart' to recover.";

}  // namespace

Result<DiscoveryManager> DiscoveryManager::create() {
  auto daemon = AvahiDaemon::start();
  if (!daemon) {
    return daemon.error();
  }
  return DiscoveryManager(std::move(*daemon), machine_name());
}

DiscoveryManager DiscoveryManager::with_daemon(std::unique_ptr<MdnsDaemon> daemon,
                                               std::string hostname) {
  return DiscoveryManager(std::move(daemon), std::move(hostname));
}

// Members initialise in declaration order, so the class must declare hostname_ before shared_,
// which is built from it.
DiscoveryManager::DiscoveryManager(std::unique_ptr<MdnsDaemon> daemon, std::string hostname)
    : hostname_(std::move(hostname)),
      daemon_(std::move(daemon)),
      shared_(std::make_shared<Shared>(hostname_)) {}

// Moving is possible while the browse thread runs because that thread holds its own reference to
// Shared and never a pointer to the manager.
DiscoveryManager::DiscoveryManager(DiscoveryManager&& other) noexcept
    : hostname_(std::move(other.hostname_)),
      daemon_(std::move(other.daemon_)),
      shared_(std::move(other.shared_)),
      browse_thread_(std::move(other.browse_thread_)) {}

DiscoveryManager& DiscoveryManager::operator=(DiscoveryManager&& other) noexcept {
  if (this != &other) {
    // Must come before the moves: assigning to a std::thread that is still joinable terminates the
    // process.
    release();
    hostname_ = std::move(other.hostname_);
    daemon_ = std::move(other.daemon_);
    shared_ = std::move(other.shared_);
    browse_thread_ = std::move(other.browse_thread_);
  }
  return *this;
}

DiscoveryManager::~DiscoveryManager() { release(); }

// Does nothing on a moved-from manager, whose daemon_ is null and whose thread is not joinable.
void DiscoveryManager::release() {
  if (daemon_) {
    shutdown();
    daemon_.reset();
  }
  // The stream has ended with the daemon, so the thread is on its way out.
  if (browse_thread_.joinable()) {
    browse_thread_.join();
  }
}

Status DiscoveryManager::start_browsing(std::shared_ptr<const Doorbell> table_changed) {
  if (!daemon_) {
    return Error{"discovery has been moved away"};
  }
  // The thread stays joinable after its loop has ended, so a manager whose browse stopped also
  // refuses a second start.
  if (browse_thread_.joinable()) {
    return Error{"already browsing"};
  }
  auto events = daemon_->browse(kQuorvelServiceType);
  if (!events) {
    return events.error();
  }
  browse_thread_ = std::thread(&DiscoveryManager::browse_loop, shared_, std::move(*events),
                               std::move(table_changed));
  return {};
}

// `shared` and `table_changed` are the browse thread's own references, held for its whole
// run.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void DiscoveryManager::browse_loop(std::shared_ptr<Shared> shared, Receiver<BrowseEvent> events,
                                   // NOLINTNEXTLINE(performance-unnecessary-value-param)
                                   std::shared_ptr<const Doorbell> table_changed) {
  try {
    while (auto event = events.recv()) {
      // Held until the event is applied, logged and signalled, so queries see the table before or
      // after a whole event, never midway.
      MutexLock peers_lock(shared->peers_mutex);
      bool announce = false;
      {
        // Nested inside peers_mutex; code needing both must take them in this order. The setter
        // takes only this one, so it need not wait for an event being applied.
        MutexLock announce_lock(shared->announce_mutex);
        announce = shared->announce;
      }
      for (LogMessage& line : shared->peers.apply(*event, announce)) {
        send_log(std::move(line));
      }
      // Under the lock: whoever sees the change finds the bell rung.
      if (table_changed) {
        table_changed->ring();
      }
    }
    send_log(LogMessage::warning(kBrowseStopped));
  } catch (...) {
    // Out of memory: discovery ends here, the engine goes on.
  }
}

Status DiscoveryManager::register_device(std::string_view port_name, std::string_view mode,
                                         std::string_view address, std::uint16_t port) {
  if (!daemon_) {
    return Error{"discovery has been moved away"};
  }
  return daemon_->register_service(make_announcement(port_name, mode, address, port, hostname_));
}

// Replaces the session announced for this port name. If the new registration fails, the old
// announcement has already been withdrawn.
Status DiscoveryManager::register_session(std::string_view port_name, std::string_view address,
                                          std::uint16_t control_port) {
  if (!daemon_) {
    return Error{"discovery has been moved away"};
  }
  daemon_->withdraw_service(kSessionServiceType, port_name);
  return daemon_->register_service(
      make_session_announcement(port_name, address, control_port, hostname_));
}

void DiscoveryManager::withdraw_session(std::string_view port_name) {
  if (daemon_) {
    daemon_->withdraw_service(kSessionServiceType, port_name);
  }
}

std::vector<std::string> DiscoveryManager::get_unique_peer_ips() const {
  MutexLock lock(shared_->peers_mutex);
  return shared_->peers.unique_peer_ips();
}

// The result is returned by value, so later events do not alter it.
std::vector<PeerDevice> DiscoveryManager::get_peers() const {
  MutexLock lock(shared_->peers_mutex);
  return shared_->peers.peers();
}

std::vector<RemotePeer> DiscoveryManager::get_peers_for_device(std::string_view device) const {
  MutexLock lock(shared_->peers_mutex);
  return shared_->peers.peers_for_device(device);
}

std::vector<RemoteDevice> DiscoveryManager::get_remote_only_devices(
    const std::set<std::string>& local_devices) const {
  MutexLock lock(shared_->peers_mutex);
  return shared_->peers.remote_only_devices(local_devices);
}

// Answers from the peer table, not from hostname_, which browse events leave untouched and the
// announcements use.
std::string DiscoveryManager::hostname() const {
  MutexLock lock(shared_->peers_mutex);
  return shared_->peers.own_hostname();
}

void DiscoveryManager::set_announce_peers(bool announce) {
  MutexLock lock(shared_->announce_mutex);
  shared_->announce = announce;
}

bool DiscoveryManager::announce_peers() const {
  MutexLock lock(shared_->announce_mutex);
  return shared_->announce;
}

// Blocks the caller for the pause and keeps daemon_ set, so an explicit call followed by
// destruction shuts the daemon down twice and waits 2 x 200 ms = 400 ms.
void DiscoveryManager::shutdown() {
  if (!daemon_) {
    return;
  }
  daemon_->shutdown();
  std::this_thread::sleep_for(kShutdownPause);
}

}  // namespace quorvel
