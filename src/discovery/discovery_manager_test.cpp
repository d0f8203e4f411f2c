// DiscoveryManager around a scripted daemon: the browse thread, its console lines and
// their kinds, the announce flag, the end of the stream, and registration.

#include "discovery/discovery_manager.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console_log/console_log.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Runs a real DiscoveryManager against a daemon double, so that a test decides what the browse
// thread receives. Both sides share one DaemonScript: events sent through it travel over a channel
// to the browse thread, which updates the peer table and logs into the channel the fixture
// installs. Tests read those lines back and query the table. start_browsing must come before the
// first send, because browse creates the sender. The last test leaves the double aside and calls
// create.
constexpr const char* kStopped =
    "mDNS browse stopped — peer discovery inactive. Use 'console restart' to recover.";

// What the scripted daemon was asked, and the test's end of its browse stream.
struct DaemonScript {
  Mutex mutex;
  // Empty before browse and after the stream's end; dropping the sender is what ends the stream.
  std::optional<Sender<BrowseEvent>> events;
  std::vector<ServiceAnnouncement> registered;  // what is announced now
  std::optional<Error> register_error;
  int shutdowns = 0;

  void send(BrowseEvent event) {
    MutexLock lock(mutex);
    // Sending without an open stream fails here instead of using an empty optional. The assertion
    // leaves only this function, which must return void for it.
    ASSERT_TRUE(events.has_value());
    events->send(std::move(event));
  }
  void end_stream() {
    MutexLock lock(mutex);
    events.reset();
  }
};

class ScriptedDaemon : public MdnsDaemon {
 public:
  explicit ScriptedDaemon(std::shared_ptr<DaemonScript> script) : script_(std::move(script)) {}

  Result<Receiver<BrowseEvent>> browse(std::string_view) override {
    auto channel = make_unbounded_channel<BrowseEvent>();
    MutexLock lock(script_->mutex);
    script_->events.emplace(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  Status register_service(const ServiceAnnouncement& announcement) override {
    MutexLock lock(script_->mutex);
    // Stays set, so later registrations fail too until a test clears it; a failed one is not
    // recorded.
    if (script_->register_error) {
      return *script_->register_error;
    }
    // Appends without looking for an earlier entry, so a replaced session shows once only if the
    // manager withdrew the former one.
    script_->registered.push_back(announcement);
    return {};
  }
  void withdraw_service(std::string_view service_type, std::string_view port_name) override {
    MutexLock lock(script_->mutex);
    // The type must match as well, since a port's engine announcement and its session share the
    // port name.
    std::erase_if(script_->registered, [&](const ServiceAnnouncement& announcement) {
      return announcement.service_type == service_type && announcement.port_name == port_name;
    });
  }
  void shutdown() override {
    MutexLock lock(script_->mutex);
    ++script_->shutdowns;
    script_->events.reset();
  }

 private:
  std::shared_ptr<DaemonScript> script_;
};

ServiceResolved Announcement(const std::string& device, const std::string& host) {
  return {device + "@" + host + "._quorvel._udp.local.",
          {{"device", device}, {"mode", "tx"}, {"hostname", host}},
          {{true, "10.0.0.2"}},
          47910};
}

class DiscoveryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    set_log_tx(std::move(channel.sender));
    log_.emplace(std::move(channel.receiver));
    manager_.emplace(
        DiscoveryManager::with_daemon(std::make_unique<ScriptedDaemon>(script_), "studio"));
  }
  void TearDown() override {
    // Destroying the manager first waits for the browse thread, so its last lines still go to this
    // test's channel. A test may have emptied the optional already.
    manager_.reset();
    set_log_tx(make_bounded_channel<LogMessage>(1).sender);  // no test sees another's lines
  }

  std::optional<LogMessage> NextLine() { return log_->recv_for(2s); }
  // True when nothing more is logged for a while.
  bool NoMoreLines() { return !log_->recv_for(100ms).has_value(); }
  // Waits until the browse thread has handled everything sent so far.
  void Settle() {
    // The marker queues behind all earlier events, so once it is listed they have been handled. It
    // is sent once; the wait gives up silently after 200 rounds of 5 ms, about a second.
    for (int i = 0; i < 200 && manager_->get_peers_for_device("settle").empty(); ++i) {
      if (i == 0) {
        script_->send(Announcement("settle", "marker"));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<DaemonScript> script_ = std::make_shared<DaemonScript>();
  std::optional<Receiver<LogMessage>> log_;
  std::optional<DiscoveryManager> manager_;
};

TEST_F(DiscoveryManagerTest, LogsNewPeersOnlyOnceAnnouncingAndRemovalsAlways) {
  ASSERT_TRUE(manager_->start_browsing());
  EXPECT_FALSE(manager_->announce_peers());
  script_->send(Announcement("drums", "stage"));
  // Without this wait, "drums" might be handled after the flag is set and log a line of its own.
  Settle();
  manager_->set_announce_peers(true);
  script_->send(Announcement("keys", "stage"));
  script_->send(ServiceRemoved{"_quorvel._udp.local.", "drums@stage._quorvel._udp.local."});

  EXPECT_EQ(NextLine(), LogMessage::plain("New peer found: keys (tx) on stage [10.0.0.2:47910]"));
  EXPECT_EQ(NextLine(),
            LogMessage::error("Peer disconnected: drums (tx) on stage [10.0.0.2:47910]"));
  EXPECT_TRUE(NoMoreLines());
  EXPECT_EQ(manager_->get_peers_for_device("keys"), std::vector<RemotePeer>({{"stage", "tx"}}));
}

TEST_F(DiscoveryManagerTest, StreamEndLogsOneWarningAndKeepsTheTable) {
  ASSERT_TRUE(manager_->start_browsing());
  script_->send(Announcement("drums", "stage"));
  script_->end_stream();  // the daemon went away
  // The warning follows the events queued before the end, so the table can be queried next without
  // Settle.
  EXPECT_EQ(NextLine(), LogMessage::warning(kStopped));
  EXPECT_EQ(manager_->get_unique_peer_ips(), std::vector<std::string>{"10.0.0.2"});
  manager_->shutdown();
  manager_.reset();
  EXPECT_TRUE(NoMoreLines()) << "the stream ends once";
}

TEST_F(DiscoveryManagerTest, ShutdownAndDropEachStopTheDaemonAndPause) {
  ASSERT_TRUE(manager_->start_browsing());
  const auto start = std::chrono::steady_clock::now();
  manager_->shutdown();
  EXPECT_EQ(NextLine(), LogMessage::warning(kStopped));
  manager_.reset();
  // One 200 ms pause from shutdown and another from the destructor make 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(script_->shutdowns, 2);
  EXPECT_TRUE(NoMoreLines());
}

TEST_F(DiscoveryManagerTest, RegistersTheAnnouncementAndPassesErrorsBack) {
  ASSERT_TRUE(manager_->register_device("midi_sync", "tx", "10.0.0.2", 47910));
  ASSERT_EQ(script_->registered.size(), 1U);
  EXPECT_EQ(script_->registered[0].instance_name, "midi_sync@studio");
  EXPECT_EQ(script_->registered[0].host_name, "studio.local.");
  script_->register_error = Error{"not an address: not found"};
  const Status failed = manager_->register_device("midi_sync", "tx", "not found", 47910);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "not an address: not found");
}

TEST_F(DiscoveryManagerTest, SessionsAreAnnouncedReplacedAndWithdrawnPortByPort) {
  // What is announced, as "{type} {instance} {port}".
  const auto announced = [this] {
    MutexLock lock(script_->mutex);
    std::vector<std::string> lines;
    for (const ServiceAnnouncement& announcement : script_->registered) {
      lines.push_back(announcement.service_type + " " + announcement.instance_name + " " +
                      std::to_string(announcement.port));
    }
    return lines;
  };
  ASSERT_TRUE(manager_->register_device("keys", "bidir", "10.0.0.2", 47910));
  ASSERT_TRUE(manager_->register_session("keys", "10.0.0.2", 5004));
  ASSERT_TRUE(manager_->register_session("drums", "10.0.0.2", 5006));
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"_quorvel._udp.local. keys@studio 47910",
                                      "_apple-midi._udp.local. keys on studio 5004",
                                      "_apple-midi._udp.local. drums on studio 5006"}));

  // Announced again on another port, the session replaces its first announcement.
  ASSERT_TRUE(manager_->register_session("keys", "10.0.0.2", 5008));
  // The list now holds the port, "drums" on 5006 and "keys" on 5008, as the replacement was
  // appended; removing "drums" leaves two entries.
  manager_->withdraw_session("drums");
  // A port without a session must leave the list unchanged.
  manager_->withdraw_session("unknown");
  EXPECT_EQ(announced(), (std::vector<std::string>{"_quorvel._udp.local. keys@studio 47910",
                                                   "_apple-midi._udp.local. keys on studio 5008"}));
  manager_->withdraw_session("keys");
  EXPECT_EQ(announced(), std::vector<std::string>{"_quorvel._udp.local. keys@studio 47910"})
      << "the port stays announced to other engines";
}

TEST_F(DiscoveryManagerTest, QueriesRunBesideTheBrowseThread) {
  ASSERT_TRUE(manager_->start_browsing());
  std::atomic<bool> done{false};
  // No fatal assertion may stand in this body before the join: returning early would destroy a
  // joinable thread, which terminates the process.
  std::thread reader([&] {
    while (!done.load()) {
      (void)manager_->get_unique_peer_ips();
      (void)manager_->get_peers_for_device("p3");
      (void)manager_->get_remote_only_devices({"p1"});
      // Takes the announce mutex while the browse thread may take it inside the table's.
      manager_->set_announce_peers(!manager_->announce_peers());
    }
  });
  for (int i = 0; i < 500; ++i) {
    // 7 devices and 5 hosts give 35 distinct names that keep repeating, so known peers are
    // announced again too. "p1@host1" comes at i = 1, is removed at 3, and is already absent at 6.
    script_->send(Announcement("p" + std::to_string(i % 7), "host" + std::to_string(i % 5)));
    if (i % 3 == 0) {
      script_->send(ServiceRemoved{"_quorvel._udp.local.", "p1@host1._quorvel._udp.local."});
    }
  }
  // The reader keeps querying until the last event is handled.
  Settle();
  done.store(true);
  reader.join();
  // Only "p1@host1" is ever removed, so "p3" must still be listed.
  EXPECT_FALSE(manager_->get_peers_for_device("p3").empty());
}

TEST(DiscoveryManagerCreate, FailsWithAReasonWhenNoDaemonAnswers) {
  // A bus address where nothing listens: this process's first and only bus connection.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the test starts any thread
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
  auto manager = DiscoveryManager::create();
  ASSERT_FALSE(manager);
  // rfind from position 0 can match only at the start, so this checks the prefix; the size check
  // below demands a reason after it.
  EXPECT_EQ(manager.error().text.rfind("cannot reach avahi-daemon: ", 0), 0U)
      << manager.error().text;
  EXPECT_GT(manager.error().text.size(), std::string("cannot reach avahi-daemon: ").size());
}

}  // namespace
}  // namespace quorvel
