// The JACK server stops under traffic and comes back: two simulated machines, an engine
// on each (A sends, B receives), one private JACK server that both use, and outside JACK
// clients playing the music applications. While the server is away each engine says so
// once, burns no CPU, and B's network side keeps taking what A sends; once a server of
// the same name returns, supervision brings every port back under its names.
//
// Needs root (network namespaces) and jackd; skips with the reason otherwise. Waits are
// generous bounds; the CPU figure is printed with a loose ceiling that only a spinning
// thread would reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/startup_fixture.hpp"
#include "app/supervision.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/jack_backend.hpp"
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

constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr auto kArrival = 10s;
constexpr auto kReturn = 5s;

// The real JACK backend, counting what the engine emits through it: what the network
// delivers to B's port, whether or not a server takes it.
class CountingBackend final : public MidiBackend {
 public:
  explicit CountingBackend(std::shared_ptr<MidiBackend> inner) : inner_(std::move(inner)) {}

  std::string_view api_name() const override { return inner_->api_name(); }
  Result<MidiClientRef> create_client(std::string_view name) override {
    return inner_->create_client(name);
  }
  Result<MidiEndpointRef> create_destination(MidiClientRef client, std::string_view name,
                                             MidiReadProcedure read) override {
    return inner_->create_destination(client, name, std::move(read));
  }
  Result<MidiEndpointRef> create_source(MidiClientRef client, std::string_view name) override {
    return inner_->create_source(client, name);
  }
  Status emit(MidiEndpointRef source, std::span<const std::uint8_t> message) override {
    emitted.fetch_add(1);
    return inner_->emit(source, message);
  }
  void dispose_endpoint(MidiEndpointRef endpoint) override { inner_->dispose_endpoint(endpoint); }
  void dispose_client(MidiClientRef client) override { inner_->dispose_client(client); }
  Result<MidiEndpointList> list_endpoints() override { return inner_->list_endpoints(); }
  bool system_lost() const override { return inner_->system_lost(); }
  bool system_available() override { return inner_->system_available(); }

  std::atomic<long> emitted{0};

 private:
  const std::shared_ptr<MidiBackend> inner_;
};

std::chrono::milliseconds ProcessCpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

class MidiSystemRestartTest : public testing::Test {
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
    // The engines share this process, and a reload reads "quorvel.ini" from the working
    // directory: each engine's turns run in its own machine's directory.
    a_dir_.write("[sync]\nmode = tx\nnetwork = eth0\n");
    b_dir_ = a_dir_.path() / "b";
    std::filesystem::create_directory(b_dir_);
    std::ofstream(b_dir_ / "quorvel.ini") << "[sync]\nmode = rx\nnetwork = eth0\n";
    b_backend_ = std::make_shared<CountingBackend>(make_jack_midi_backend());
    a_.emplace(make_jack_midi_backend(), RealClockNoMdns());
    b_.emplace(b_backend_, RealClockNoMdns());
  }

  void TearDown() override { std::filesystem::current_path(a_dir_.path()); }

  static AppEnvironment RealClockNoMdns() {
    return {.clock = {}, .resolve_interface = {}, .create_discovery = [] {
              return Result<DiscoveryManager>(Error{"not in this test"});
            }};
  }

  // One turn of an engine's loop, on its machine and in its directory.
  void Turn(std::size_t host) {
    std::filesystem::current_path(host == kA ? a_dir_.path() : b_dir_);
    lab_->run_in(host, [&] { run_background_tasks(host == kA ? *a_ : *b_); });
  }
  void Load(std::size_t host) {
    std::filesystem::current_path(host == kA ? a_dir_.path() : b_dir_);
    auto loaded =
        lab_->run_in(host, [&] { return (host == kA ? *a_ : *b_).load_config("quorvel.ini"); });
    ASSERT_TRUE(loaded) << loaded.error().text;
  }

  // The engines' JACK ports, by their names after the client's.
  std::vector<std::string> EnginePorts() {
    auto ports = server_->ports();
    std::vector<std::string> found;
    for (const auto& port : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      if (port.name.rfind("Quorvel", 0) == 0) {
        found.push_back(port.name.substr(port.name.find(':') + 1));
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string FullName(const std::string& short_name) {
    auto ports = server_->ports();
    for (const auto& port : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      if (port.name.rfind("Quorvel", 0) == 0 && port.name.ends_with(":" + short_name)) {
        return port.name;
      }
    }
    return {};
  }

  // An application plays into A's port; another listens to B's; true once `marker`
  // (among whatever else arrives) reaches the listener.
  bool FlowsEndToEnd(const Bytes& marker) {
    auto player = JackMidiPeer::open("player");
    auto listener = JackMidiPeer::open("listener");
    if (!player || !listener) {
      ADD_FAILURE() << "outside JACK clients did not open";
      return false;
    }
    if (!server_->connect((*player)->output_port(), FullName(jack_port_short_name("sync", true))) ||
        !server_->connect(FullName(jack_port_short_name("sync", false)),
                          (*listener)->input_port())) {
      ADD_FAILURE() << "cannot connect to the engines' ports";
      return false;
    }
    (*player)->send(marker);
    const auto deadline = std::chrono::steady_clock::now() + kArrival;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((*listener)->receive(1s) == marker) {
        return true;
      }
    }
    return false;
  }

  long WarningsSoFar() {
    const auto lines = testing_support::bare_lines(console_);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("JACK MIDI system stopped") != std::string::npos;
    });
  }

  ConsoleCapture console_;
  ConfigDirectory a_dir_;
  std::filesystem::path b_dir_;
  std::optional<NetworkLab> lab_;
  std::optional<JackServer> server_;
  std::shared_ptr<CountingBackend> b_backend_;
  std::optional<QuorvelApp> a_;
  std::optional<QuorvelApp> b_;
};

TEST_F(MidiSystemRestartTest, EnginesSurviveTheServerGoingAwayUnderTrafficAndReturnWithIt) {
  ASSERT_NO_FATAL_FAILURE(Load(kA));
  ASSERT_NO_FATAL_FAILURE(Load(kB));
  const std::vector<std::string> ports = {"sync in", "sync out"};
  ASSERT_EQ(EnginePorts(), ports);
  ASSERT_TRUE(FlowsEndToEnd({0xC0, 0x01}));

  // A sends 1,000 messages a second through its network side, for at most 60 s.
  std::atomic<bool> stop{false};
  std::thread traffic([&, transport = a_->transports().at("sync")] {
    std::vector<std::uint8_t> buffer;
    const Bytes note = {0x90, 60, 100};
    for (int i = 0; i < 60'000 && !stop.load(); ++i) {
      (void)transport->send_midi_buffered("sync", note, buffer);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  } joiner{stop, traffic};
  ASSERT_TRUE(Eventually([&] { return b_backend_->emitted.load() > 500; }));

  server_->kill();
  ASSERT_TRUE(Eventually([&] {
    return a_->midi_manager()->read()->backend()->system_lost() && b_backend_->system_lost();
  }));
  // Each engine's next turn tells it, once.
  Turn(kA);
  EXPECT_EQ(WarningsSoFar(), 1);
  Turn(kB);
  EXPECT_EQ(WarningsSoFar(), 2);

  // Away: B keeps taking A's traffic from the network, nothing spins.
  const long emitted_before = b_backend_->emitted.load();
  const auto cpu_before = ProcessCpu();
  const auto wall_before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    Turn(kA);
    Turn(kB);
    std::this_thread::sleep_for(100ms);
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - wall_before);
  const auto cpu = ProcessCpu() - cpu_before;
  const long delivered = b_backend_->emitted.load() - emitted_before;
  std::cout << "while the server was away: " << delivered << " messages reached B in "
            << wall.count() << " ms; both engines and A's traffic used " << cpu.count()
            << " ms of CPU (" << 100 * cpu.count() / wall.count() << " % of a core)\n";
  EXPECT_GT(delivered, 500);
  EXPECT_LT(cpu * 4, wall) << "more than a quarter of a core while the server is away";
  EXPECT_EQ(WarningsSoFar(), 2);

  // A server of the same name returns: every port comes back under its name.
  auto restarted_server = server_->restart();
  ASSERT_TRUE(restarted_server) << restarted_server.error().text;
  const auto restarted = std::chrono::steady_clock::now();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < restarted + kReturn) {
    Turn(kA);
    Turn(kB);
    back = EnginePorts() == ports && !a_->supervision().midi_system_away() &&
           !b_->supervision().midi_system_away();
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "ports back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restarted)
                   .count()
            << " ms after the server returned\n";
  EXPECT_TRUE(back) << testing::PrintToString(EnginePorts());
  EXPECT_EQ(WarningsSoFar(), 2);

  stop = true;
  EXPECT_TRUE(FlowsEndToEnd({0xC0, 0x02}));
}

}  // namespace
}  // namespace quorvel
