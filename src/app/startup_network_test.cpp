// The start-up sequence, the reload and supervision on two simulated machines with real
// sockets: which ports open how, how the receive socket joins the group, MIDI between
// the machines, interfaces that lose and regain or change their address. The MIDI
// system is the in-memory one; mDNS is a recording stand-in (nothing is announced on any
// real network).

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/startup_fixture.hpp"
#include "app/supervision.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::bare_lines;
using testing_support::ConfigDirectory;
using testing_support::ConsoleCapture;
using testing_support::Eventually;
using testing_support::ManualClock;
using testing_support::NetworkLab;
using testing_support::RecordingDaemon;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kArrival = 10s;  // generous: sanitizers on a busy machine
constexpr const char* kSecondInterface = "qv1";
constexpr const char* kSecondAddress = "192.168.213.1";

// One simulated machine's engine: the application in a lab host, driven by the test.
class Engine {
 public:
  Engine(NetworkLab& lab, std::size_t host, bool with_mdns)
      : lab_(lab),
        host_(host),
        app_(backend, AppEnvironment{.clock = clock,
                                     .resolve_interface = {},
                                     .create_discovery = Discovery(with_mdns)}) {}

  Result<std::string> Load(const std::string& path) {
    return lab_.run_in(host_, [&] { return app_.load_config(path); });
  }
  Result<std::string> Reload() {
    return lab_.run_in(host_, [&] { return app_.full_reload(); });
  }
  void Supervise() {
    lab_.run_in(host_, [&] { run_background_tasks(app_); });
  }
  // Moves the clocks to the promotion deadline.
  void AdvanceToPromotion() {
    clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        app_.supervision().next_promotion_check() - clock->monotonic_now()));
  }

  // An application plays into the port and the engine's threads take it from there.
  void Play(const std::string& port, const Bytes& bytes) {
    ASSERT_TRUE(backend->deliver(port, bytes)) << "no destination named " << port;
  }

  // Group memberships of the host per interface, from the kernel's own table.
  std::map<std::string, int> GroupMembers() {
    return lab_.run_in(host_, [] {
      std::map<std::string, int> members;
      std::ifstream table("/proc/thread-self/net/igmp");
      std::string device;
      for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (line.empty() || line[0] != '\t') {
          words >> device;                 // "Idx Device : Count Querier"
        } else if (first == "016400EF") {  // 239.0.100.1, in the table's byte order
          int users = 0;
          words >> users;
          members[device] = users;
        }
      }
      return members;
    });
  }

  // The senders that the host's group membership on each interface ignores (as
  // "device address"), from the kernel's own table of source filters.
  std::set<std::string> IgnoredSenders() {
    return lab_.run_in(host_, [] {
      std::set<std::string> ignored;
      std::ifstream table("/proc/thread-self/net/mcfilter");
      std::string header;
      std::getline(table, header);  // "Idx Device MCA SRC INC EXC"
      int index = 0;
      std::string device;
      std::uint32_t group = 0;
      std::uint32_t source = 0;
      unsigned long including = 0;  // NOLINT(google-runtime-int): the table's own type
      unsigned long excluding = 0;  // NOLINT(google-runtime-int)
      while (table >> index >> device >> std::hex >> group >> source >> std::dec >> including >>
             excluding) {
        if (group == 0xEF006401 && excluding > 0) {  // 239.0.100.1
          in_addr address{htonl(source)};
          ignored.insert(device + " " + ::inet_ntoa(address));
        }
      }
      return ignored;
    });
  }

  QuorvelApp& app() { return app_; }

  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingDaemon::Record> announced = std::make_shared<RecordingDaemon::Record>();

 private:
  std::function<Result<DiscoveryManager>()> Discovery(bool with_mdns) {
    return [with_mdns, announced = announced]() -> Result<DiscoveryManager> {
      if (!with_mdns) {
        return Error{"no mDNS on this machine"};
      }
      return DiscoveryManager::with_daemon(std::make_unique<RecordingDaemon>(announced), "host");
    };
  }

  NetworkLab& lab_;
  std::size_t host_;
  QuorvelApp app_;
};

class StartupNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated machines: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    a_.emplace(*lab_, 0, true);
    b_.emplace(*lab_, 1, false);
  }

  std::string A() const { return lab_->address(0); }

  // Writes `text` as a configuration file of its own and loads it on `engine`.
  void Start(Engine& engine, const std::string& name, const std::string& text) {
    directory_.write(text, name);
    auto loaded = engine.Load((directory_.path() / name).string());
    ASSERT_TRUE(loaded) << loaded.error().text;
  }

  void Ip(std::size_t host, const std::vector<std::string>& arguments) {
    Status done = lab_->ip_in(host, arguments);
    ASSERT_TRUE(done) << done.error().text;
  }

  static bool Hears(Receiver<MidiBytes>& listener, const Bytes& message) {
    return listener.recv_for(kArrival) == message;
  }

  std::size_t Count(const std::string& text) {
    const std::vector<std::string> lines = bare_lines(console_);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }

  ConsoleCapture console_;
  ConfigDirectory directory_;
  std::optional<NetworkLab> lab_;
  std::optional<Engine> a_;
  std::optional<Engine> b_;
};

const Bytes kNote = {0x90, 60, 100};

TEST_F(StartupNetworkTest, EveryKindOfPortOpensAndTheConnectedOnesCarryMidi) {
  // A second interface: one end of a pair whose other end stays in the same host.
  Ip(0, {"link", "add", kSecondInterface, "type", "veth", "peer", "name", "peer0"});
  Ip(0, {"link", "set", "peer0", "up"});
  Ip(0, {"link", "set", kSecondInterface, "up"});
  Ip(0, {"addr", "add", std::string(kSecondAddress) + "/24", "dev", kSecondInterface});
  // An address setting that matches eth0's line but is no address a socket can use.
  const std::string partial = A().substr(0, A().rfind('.') + 1);
  Start(*a_, "a.ini",
        "[keys]\nnetwork = local\n"
        "[paused]\nmode = off\nnetwork = eth0\n"
        "[sender]\nmode = tx\nnetwork = eth0\n"
        "[echoing]\nmode = tx\nloopback = on\nnetwork = eth0\n"
        "[duplex]\nmode = bidir\nnetwork = " +
            A() +
            "\n"
            "[second]\nmode = rx\nnetwork = " +
            kSecondInterface +
            "\n"
            "[broken]\nmode = rx\nnetwork = " +
            partial +
            "\n"
            "[waiting]\nmode = tx\nloopback = on\nnetwork = qv9\n"
            "[lost]\nmode = bidir\nloopback = on\nnetwork = qv9\n");

  // clang-format off
  const std::vector<std::string> expected = {
      "Opening MIDI devices...",
      "  keys (local) \U0001f50c local port (no network)",
      "  paused (off) \u23f8\ufe0f disabled",
      "  sender (tx) \u2705 ok",
      "  echoing (tx) \u2705 ok",
      "  duplex (bidir) \u2705 ok",
      "  second (rx) \u2705 ok",
      "  broken (rx) \u2705 ok",
      "Multicast join failed for broken: *",
      "  Transport failed: *",
      "  waiting (tx) \u26a1 loopback only (no network)",
      "  lost (bidir) \u274c skipped (network error)",
      "quorvel.ini loaded successfully",
  };
  // clang-format on
  const std::vector<std::string> lines = bare_lines(console_);
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].ends_with('*')) {
      EXPECT_TRUE(lines[i].starts_with(expected[i].substr(0, expected[i].size() - 1))) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }

  // One receive socket, a member once on each interface that a port uses.
  QuorvelApp& app = a_->app();
  EXPECT_EQ(app.ports().receive_socket().joined_addresses(),
            (std::unordered_set<std::string>{A(), partial, kSecondAddress}));
  EXPECT_EQ(a_->GroupMembers(), (std::map<std::string, int>{{"eth0", 1}, {kSecondInterface, 1}}));
  std::set<std::string> with_transport;
  for (const auto& [name, transport] : app.transports()) {
    with_transport.insert(name);
    EXPECT_EQ(transport->recv_socket(), app.ports().receive_socket().socket()) << name;
  }
  EXPECT_EQ(with_transport, (std::set<std::string>{"sender", "echoing", "duplex", "second"}));
  ASSERT_EQ(app.ports().waiting_ports().size(), 1U);
  {
    std::lock_guard lock(a_->announced->mutex);
    std::vector<std::string> announced;
    for (const ServiceAnnouncement& announcement : a_->announced->announced) {
      announced.push_back(announcement.instance_name + " " + announcement.address);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{
                             "sender@host " + A(), "echoing@host " + A(), "duplex@host " + A(),
                             "second@host " + std::string(kSecondAddress), "broken@host " + partial,
                             "waiting@host not found", "lost@host not found"}));
  }

  Start(*b_, "b.ini",
        "[sender]\nmode = rx\nnetwork = eth0\n"
        "[echoing]\nmode = rx\nnetwork = auto\n"
        "[duplex]\nmode = bidir\nnetwork = eth0\n");
  auto sender_on_b = b_->backend->listen("sender");
  auto echoing_on_b = b_->backend->listen("echoing");
  auto echoing_on_a = a_->backend->listen("echoing");
  auto duplex_on_a = a_->backend->listen("duplex");
  a_->Play("sender", kNote);
  EXPECT_TRUE(Hears(sender_on_b, kNote));
  a_->Play("echoing", kNote);
  EXPECT_TRUE(Hears(echoing_on_b, kNote));
  EXPECT_TRUE(Hears(echoing_on_a, kNote));  // its loopback
  b_->Play("duplex", kNote);
  EXPECT_TRUE(Hears(duplex_on_a, kNote));
}

// The engine's own packets come back through the multicast loop. Only a port that hears
// them wants them (a BIDIR port with loopback on here; ports named alike below); otherwise
// the receive socket ignores the engine's addresses, and the dispatcher is never woken for
// packets it would drop.
TEST_F(StartupNetworkTest, TheEnginesOwnPacketsReachTheReceiveSocketOnlyWhenAPortHearsThem) {
  Ip(0, {"link", "add", kSecondInterface, "type", "veth", "peer", "name", "peer0"});
  Ip(0, {"link", "set", "peer0", "up"});
  Ip(0, {"link", "set", kSecondInterface, "up"});
  Ip(0, {"addr", "add", std::string(kSecondAddress) + "/24", "dev", kSecondInterface});
  const std::string second = kSecondAddress;
  const struct {
    const char* config;
    std::set<std::string> ignored;
  } kCases[] = {
      {"[sender]\nmode = tx\nnetwork = eth0\n[duplex]\nmode = bidir\nnetwork = eth0\n"
       "[other]\nmode = rx\nnetwork = qv1\n",
       {"eth0 " + A(), "eth0 " + second, "qv1 " + A(), "qv1 " + second}},
      {"[sender]\nmode = tx\nloopback = on\nnetwork = eth0\n", {"eth0 " + A()}},
      {"[sender]\nmode = tx\nnetwork = eth0\n[duplex]\nmode = bidir\nloopback = on\n"
       "network = eth0\n",
       {}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.config);
    directory_.write(test.config);
    ASSERT_TRUE(a_->Reload());
    // The previous configuration's socket, with its own filter, goes when the last of
    // its threads lets go of it.
    EXPECT_TRUE(Eventually([&] { return a_->IgnoredSenders() == test.ignored; }));
    EXPECT_EQ(a_->IgnoredSenders(), test.ignored);
  }

  // A BIDIR port with loopback still hears itself; a peer's packets still arrive.
  Start(*b_, "b.ini", "[duplex]\nmode = bidir\nnetwork = eth0\n");
  auto duplex_on_a = a_->backend->listen("duplex");
  auto duplex_on_b = b_->backend->listen("duplex");
  a_->Play("duplex", kNote);
  EXPECT_TRUE(Hears(duplex_on_a, kNote));
  EXPECT_TRUE(Hears(duplex_on_b, kNote));
  directory_.write("[duplex]\nmode = bidir\nnetwork = eth0\n");
  ASSERT_TRUE(a_->Reload());
  duplex_on_a = a_->backend->listen("duplex");
  const Bytes off = {0x80, 60, 0};
  b_->Play("duplex", off);
  EXPECT_TRUE(Hears(duplex_on_a, off));
}

// Names that differ only in case are one port on the wire: what an application plays into
// one engine's transmitting port comes out of its receiving port, through the loop.
TEST_F(StartupNetworkTest, AReceivingPortHearsATransmittingPortOfTheSameEngineNamedAlike) {
  const struct {
    const char* config;
    const char* transmitting;
    const char* receiving;
  } kCases[] = {
      {"[Keys]\nmode = tx\nnetwork = eth0\n[keys]\nmode = rx\nnetwork = eth0\n", "Keys", "keys"},
      {"[pads]\nmode = bidir\nnetwork = eth0\n[PADS]\nmode = tx\nnetwork = eth0\n", "PADS", "pads"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.config);
    directory_.write(test.config);
    ASSERT_TRUE(a_->Reload());
    auto receiving = a_->backend->listen(test.receiving);
    a_->Play(test.transmitting, kNote);
    EXPECT_TRUE(Hears(receiving, kNote));
    EXPECT_EQ(a_->IgnoredSenders(), std::set<std::string>{});
  }
}

TEST_F(StartupNetworkTest, AHundredReloadsLeaveNoThreadSocketOrPortBehind) {
  directory_.write(
      "[keys]\nnetwork = local\n"
      "[sender]\nmode = tx\nloopback = on\nnetwork = eth0\n"
      "[duplex]\nmode = bidir\nnetwork = eth0\n"
      "[waiting]\nmode = tx\nloopback = on\nnetwork = qv9\n");
  ASSERT_TRUE(a_->Load("quorvel.ini"));
  // Right after the first load no configuration's threads are still ending.
  const std::size_t threads = testing_support::thread_count();
  ASSERT_TRUE(a_->Reload());
  ASSERT_TRUE(Eventually([&] { return testing_support::thread_count() == threads; }));
  const std::size_t descriptors = testing_support::descriptor_count();

  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a_->Reload()) << i;
  }
  EXPECT_TRUE(Eventually([&] { return testing_support::thread_count() <= threads; }));
  EXPECT_EQ(testing_support::thread_count(), threads);
  EXPECT_EQ(testing_support::descriptor_count(), descriptors);
  for (const char* port : {"keys", "sender", "duplex", "waiting"}) {
    EXPECT_EQ(a_->backend->destinations_named(port).size(), 1U) << port;
  }
  EXPECT_EQ(a_->GroupMembers(), (std::map<std::string, int>{{"eth0", 1}}));

  Start(*b_, "b.ini", "[sender]\nmode = rx\nnetwork = eth0\n");
  auto sender_on_b = b_->backend->listen("sender");
  a_->Play("sender", kNote);
  EXPECT_TRUE(Hears(sender_on_b, kNote));
}

TEST_F(StartupNetworkTest, ALoopbackOnlyPortJoinsTheNetworkWhenItsAddressComesBack) {
  Ip(0, {"addr", "del", A() + "/24", "dev", "eth0"});
  Start(*a_, "a.ini", "[waiting]\nmode = tx\nloopback = on\nnetwork = eth0\n");
  ASSERT_EQ(a_->app().ports().waiting_ports().size(), 1U);
  Start(*b_, "b.ini", "[waiting]\nmode = rx\nnetwork = eth0\n");
  auto heard_on_b = b_->backend->listen("waiting");
  auto heard_on_a = a_->backend->listen("waiting");

  // Still without its address at the first attempt: it stays as it is.
  a_->AdvanceToPromotion();
  a_->Supervise();
  ASSERT_EQ(a_->app().ports().waiting_ports().size(), 1U);
  a_->Play("waiting", kNote);
  EXPECT_TRUE(Hears(heard_on_a, kNote));
  EXPECT_FALSE(heard_on_b.recv_for(300ms));

  Ip(0, {"addr", "add", A() + "/24", "dev", "eth0"});
  a_->AdvanceToPromotion();
  a_->Supervise();
  EXPECT_EQ(Count("  waiting \u26a1\u2192\u2705 promoted to network (" + A() + ")"), 1U);
  EXPECT_TRUE(a_->app().ports().waiting_ports().empty());
  EXPECT_EQ(a_->app().transports().count("waiting"), 1U);

  EXPECT_EQ(a_->IgnoredSenders(), (std::set<std::string>{"eth0 " + A()}))
      << "its own packets, back through the loop, wake no dispatcher";

  const Bytes later = {0x80, 60, 0};
  a_->Play("waiting", later);
  EXPECT_TRUE(Hears(heard_on_b, later));
  EXPECT_TRUE(Hears(heard_on_a, later));
}

TEST_F(StartupNetworkTest, AChangedAddressIsToldPerPortAndReloadsOnce) {
  directory_.write(
      "[keys]\nnetwork = local\n"
      "[sender]\nmode = tx\nnetwork = eth0\n"
      "[duplex]\nmode = bidir\nnetwork = auto\n");
  ASSERT_TRUE(a_->Load("quorvel.ini"));
  a_->clock->advance(30s);
  a_->Supervise();  // the first check only records the addresses
  ASSERT_EQ(Count("Opening MIDI devices..."), 1U);

  const std::string moved = A().substr(0, A().rfind('.') + 1) + "51";
  Ip(0, {"addr", "del", A() + "/24", "dev", "eth0"});
  Ip(0, {"addr", "add", moved + "/24", "dev", "eth0"});
  a_->clock->advance(30s);
  a_->Supervise();

  for (const char* port : {"sender", "duplex"}) {
    EXPECT_EQ(Count(std::string("Network change: ") + port + " IP " + A() + " \u2192 " + moved +
                    " \u2014 reloading"),
              1U)
        << port;
  }
  EXPECT_EQ(Count("Opening MIDI devices..."), 2U);
  EXPECT_EQ(a_->app().transports().at("sender")->interface_ip(), moved);

  Start(*b_, "b.ini", "[sender]\nmode = rx\nnetwork = eth0\n");
  auto sender_on_b = b_->backend->listen("sender");
  a_->Play("sender", kNote);
  EXPECT_TRUE(Hears(sender_on_b, kNote));
}

}  // namespace
}  // namespace quorvel
