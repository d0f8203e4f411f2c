// The start-up sequence and the full reload on the real MIDI system: a private JACK
// server that music applications would share, and a second simulated machine on the
// lab's network. What other applications see of the engine (its JACK ports) must be
// exactly the configuration's ports, after a start and after any number of reloads.
//
// Needs root (network namespaces) and jackd; skips with the reason otherwise.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/startup_fixture.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/jack_backend.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::ConfigDirectory;
using testing_support::ConsoleCapture;
using testing_support::Eventually;
using testing_support::JackMidiPeer;
using testing_support::JackServer;
using testing_support::NetworkLab;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kArrival = 10s;
const std::string kConfiguration =
    "[keys]\nnetwork = local\n"
    "[sender]\nmode = tx\nnetwork = eth0\n"
    "[echoing]\nmode = tx\nloopback = on\nnetwork = eth0\n"
    "[listener]\nmode = rx\nnetwork = eth0\n"
    "[waiting]\nmode = tx\nloopback = on\nnetwork = qv9\n"
    "[paused]\nmode = off\nnetwork = eth0\n"
    "[lost]\nmode = bidir\nnetwork = qv9\n";
// Destinations are JACK inputs (applications write into them), sources JACK outputs.
const std::vector<std::string> kEnginePorts = {
    "echoing destination", "echoing source",     "keys destination",    "keys source",
    "listener source",     "sender destination", "waiting destination", "waiting source"};
const std::vector<std::string> kPortNames = {"keys",    "sender", "echoing", "listener",
                                             "waiting", "paused", "lost"};

// The configuration's port that a JACK port belongs to ("keys" for "Quorvel:keys in").
std::string PortName(const testing_support::JackPortInfo& port) {
  const std::string short_name = port.name.substr(port.name.find(':') + 1);
  const std::string suffix = jack_port_short_name("", port.is_input);
  return short_name.ends_with(suffix) ? short_name.substr(0, short_name.size() - suffix.size())
                                      : short_name;
}

class StartupJackTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated machines: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    auto server = JackServer::start();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
    auto backend = make_rtmidi_backend();
    if (backend->api_name() != "JACK") {
      GTEST_SKIP() << "this machine's MIDI system is " << backend->api_name();
    }
    a_.emplace(std::move(backend), NoMdns());
  }

  static AppEnvironment NoMdns() {
    return {.clock = std::make_shared<testing_support::ManualClock>(),
            .resolve_interface = {},
            .create_discovery = [] { return Result<DiscoveryManager>(Error{"not in this test"}); }};
  }

  // The engine's ports as applications see them, sorted.
  std::vector<std::string> EnginePorts() {
    auto ports = server_->ports();
    EXPECT_TRUE(ports) << ports.error().text;
    std::vector<std::string> found;
    for (const auto& port : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      const std::string name = PortName(port);
      if (std::find(kPortNames.begin(), kPortNames.end(), name) != kPortNames.end()) {
        found.push_back(name + (port.is_input ? " destination" : " source"));
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string FullName(const std::string& port, bool destination) {
    auto ports = server_->ports();
    for (const auto& info : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      if (PortName(info) == port && info.is_input == destination) {
        return info.name;
      }
    }
    return {};
  }

  Result<std::string> OnA(const std::function<Result<std::string>()>& work) {
    return lab_->run_in(0, work);
  }

  ConsoleCapture console_;
  ConfigDirectory directory_;
  std::optional<NetworkLab> lab_;
  std::optional<JackServer> server_;
  std::optional<QuorvelApp> a_;
};

TEST_F(StartupJackTest, ApplicationsSeeExactlyTheConfiguredPortsAfterAStartAndAfterReloads) {
  directory_.write(kConfiguration);
  ASSERT_TRUE(OnA([&] { return a_->load_config("quorvel.ini"); }));
  EXPECT_EQ(EnginePorts(), kEnginePorts);

  // The second machine hears what an application plays into the port on the first.
  auto b_backend = std::make_shared<MemoryBackend>();
  QuorvelApp b(b_backend, NoMdns());
  directory_.write("[sender]\nmode = rx\nnetwork = eth0\n", "b.ini");
  ASSERT_TRUE(lab_->run_in(1, [&] { return b.load_config("b.ini"); }));
  auto heard_on_b = b_backend->listen("sender");
  auto player = JackMidiPeer::open("player");
  ASSERT_TRUE(player) << player.error().text;
  ASSERT_TRUE(server_->connect((*player)->output_port(), FullName("sender", true)));
  const Bytes note = {0x90, 64, 90};
  (*player)->send(note);
  EXPECT_EQ(heard_on_b.recv_for(kArrival), note);

  // Reloads replace every port: none of the old ones stays for applications to see.
  ASSERT_TRUE(OnA([&] { return a_->full_reload(); }));
  EXPECT_EQ(EnginePorts(), kEnginePorts);

  // A hundred in a row, on fewer ports to keep the run short (every JACK client costs the
  // server a graph change): nothing accumulates.
  directory_.write("[keys]\nnetwork = local\n[sender]\nmode = tx\nnetwork = eth0\n");
  ASSERT_TRUE(OnA([&] { return a_->full_reload(); }));
  const std::vector<std::string> few = {"keys destination", "keys source", "sender destination"};
  EXPECT_EQ(EnginePorts(), few);
  const std::size_t threads = testing_support::thread_count();
  const std::size_t descriptors = testing_support::descriptor_count();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(OnA([&] { return a_->full_reload(); })) << i;
  }
  EXPECT_EQ(EnginePorts(), few);
  EXPECT_TRUE(Eventually([&] { return testing_support::thread_count() <= threads; }));
  EXPECT_EQ(testing_support::thread_count(), threads);
  EXPECT_EQ(testing_support::descriptor_count(), descriptors);

  // A changed file brings its own ports and takes the others away.
  directory_.write("[keys]\nnetwork = local\n[fresh]\nnetwork = local\n");
  ASSERT_TRUE(OnA([&] { return a_->full_reload(); }));
  EXPECT_EQ(EnginePorts(), (std::vector<std::string>{"keys destination", "keys source"}));
  EXPECT_FALSE(FullName("fresh", true).empty());

  ASSERT_TRUE(server_->connect((*player)->output_port(), FullName("keys", true)));
  auto listener = JackMidiPeer::open("listener-app");
  ASSERT_TRUE(listener) << listener.error().text;
  ASSERT_TRUE(server_->connect(FullName("keys", false), (*listener)->input_port()));
  (*player)->send(note);
  EXPECT_EQ((*listener)->receive(kArrival), note);
}

}  // namespace
}  // namespace quorvel
