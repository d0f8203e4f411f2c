// The device manager on a real MIDI system: a private JACK server (dummy driver), with
// outside JACK clients playing the music applications.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <span>
#include <thread>

#include "base/wall_clock.hpp"
#include "harness/jack_server.hpp"
#include "harness/jack_server_test.hpp"
#include "midi_virtual/jack_backend.hpp"
#include "midi_virtual/midi_manager.hpp"
#include "midi_virtual/rtmidi_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::JackMidiPeer;
using testing_support::JackPortInfo;
using testing_support::JackServer;
using testing_support::JackServerTest;

const MidiBytes kNoteOn{0x90, 0x3C, 0x64};
const MidiBytes kSysEx{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

std::string ShortName(const std::string& port) { return port.substr(port.find(':') + 1); }

// A System Exclusive message of `size` bytes.
MidiBytes SysEx(std::size_t size) {
  MidiBytes message(size, 0x33);
  message.front() = 0xF0;
  message.back() = 0xF7;
  return message;
}

class JackSystemTest : public JackServerTest {
 protected:
  void SetUp() override {
    JackServerTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    manager_ = std::make_unique<MidiManager>(make_jack_midi_backend());
  }

  std::vector<JackPortInfo> Ports() {
    auto ports = server_->ports();
    EXPECT_TRUE(ports) << ports.error().text;
    return ports ? *ports : std::vector<JackPortInfo>{};
  }
  // The server's ports of endpoints named `name`, in either direction.
  std::vector<JackPortInfo> PortsNamed(const std::string& name) {
    std::vector<JackPortInfo> found;
    for (const auto& port : Ports()) {
      if (ShortName(port.name) == jack_port_short_name(name, port.is_input)) {
        found.push_back(port);
      }
    }
    return found;
  }
  std::string FullName(const std::string& name, bool input) {
    for (const auto& port : PortsNamed(name)) {
      if (port.is_input == input) {
        return port.name;
      }
    }
    ADD_FAILURE() << "no " << (input ? "input" : "output") << " port " << name;
    return {};
  }
  std::unique_ptr<MidiManager> manager_;
};

TEST_F(JackSystemTest, PortsAppearUnderTheirNamesWithTheirDirections) {
  auto bidir = manager_->create_virtual_device("midi sync", DeviceMode::BIDIR, false);
  auto rx = manager_->create_virtual_device("from net", DeviceMode::RX, false);
  auto tx = manager_->create_virtual_device("to net", DeviceMode::TX, true);
  ASSERT_TRUE(bidir) << bidir.error().text;
  ASSERT_TRUE(rx) << rx.error().text;
  ASSERT_TRUE(tx) << tx.error().text;
  EXPECT_EQ(bidir->message, "Created JACK BIDIR device: midi sync (TX+RX)");
  EXPECT_EQ(tx->message, "Created JACK TX device: to net + loopback");

  const struct {
    std::string name;
    int inputs, outputs;
  } kExpected[] = {{"midi sync", 1, 1}, {"from net", 0, 1}, {"to net", 1, 1}};
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(expected.name);
    const auto ports = PortsNamed(expected.name);
    EXPECT_EQ(std::count_if(ports.begin(), ports.end(), [](auto& p) { return p.is_input; }),
              expected.inputs);
    EXPECT_EQ(std::count_if(ports.begin(), ports.end(), [](auto& p) { return p.is_output; }),
              expected.outputs);
    for (const auto& port : ports) {
      EXPECT_EQ(port.name.rfind("Quorvel", 0), 0u) << port.name << " belongs to our client";
    }
  }
}

TEST_F(JackSystemTest, OutsideClientMessagesArriveOneByOneAndIntact) {
  auto created = manager_->create_virtual_device("keys", DeviceMode::BIDIR, false);
  ASSERT_TRUE(created) << created.error().text;
  auto peer = Peer("outside app");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(server_->connect(peer->output_port(), FullName("keys", true)));

  const std::uint64_t before = wall_clock_us();
  peer->send(kNoteOn);
  peer->send(kSysEx);
  peer->send({0x80, 0x3C, 0x00, 0xF8});  // two messages in one event
  const MidiBytes expected[] = {kNoteOn, kSysEx, {0x80, 0x3C, 0x00}, {0xF8}};
  std::vector<std::uint64_t> played;
  for (const auto& message : expected) {
    const auto received = created->receiver->recv_for(3s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, message);
    played.push_back(received->played_us);
  }
  // Each is stamped with its event's frame on the system clock: the time that frame was
  // due, in the cycle that took it, which began about when the first was sent (a cycle
  // that runs late on a busy machine keeps the time its frames were due), never later than
  // now.
  constexpr std::uint64_t kLateCycles = 100'000;
  for (const std::uint64_t at : played) {
    EXPECT_GE(at + kLateCycles, before) << before - at << " µs before it was sent";
    EXPECT_LE(at, wall_clock_us());
  }
  EXPECT_EQ(played[2], played[3]) << "two messages of one event share its time";
}

TEST_F(JackSystemTest, SendToRxDeviceReachesAConnectedClient) {
  ASSERT_TRUE(manager_->create_virtual_device("synth", DeviceMode::RX, false));
  ASSERT_TRUE(manager_->create_virtual_device("echo", DeviceMode::TX, true));
  auto peer = Peer("listener");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(server_->connect(FullName("synth", false), peer->input_port()));
  ASSERT_TRUE(server_->connect(FullName("echo", false), peer->input_port()));

  // The largest message JACK's output queue takes (16,384 bytes, one kept free, less a
  // 4-byte length) still arrives whole.
  constexpr std::size_t kLargest = 16384 - 1 - 4;
  for (const auto& [port, message] :
       std::vector<std::pair<std::string, MidiBytes>>{{"synth", kNoteOn},
                                                      {"synth", kSysEx},
                                                      {"echo", SysEx(4000)},
                                                      {"synth", SysEx(kLargest)}}) {
    auto sent = manager_->send_to_rx_device(port, message);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(peer->receive(3s), message) << port << ", " << message.size() << " bytes";
  }

  // One byte more than that would be dropped on the way: an error, never a silent drop.
  for (const std::size_t size : {kLargest + 1, std::size_t{64} * 1024}) {
    SCOPED_TRACE(size);
    auto refused = manager_->send_to_rx_device("synth", SysEx(size));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("JACK error: ", 0), 0u) << refused.error().text;
  }
  EXPECT_EQ(peer->receive(500ms), std::nullopt);
}

TEST_F(JackSystemTest, DroppingTheManagerRemovesThePortsAndClosesTheChannel) {
  auto created = manager_->create_virtual_device("gone", DeviceMode::BIDIR, false);
  ASSERT_TRUE(created) << created.error().text;
  auto receiver = std::move(*created->receiver);
  EXPECT_EQ(PortsNamed("gone").size(), 2u);

  manager_.reset();
  EXPECT_TRUE(PortsNamed("gone").empty());
  EXPECT_EQ(receiver.recv_for(3s), std::nullopt);
  EXPECT_TRUE(receiver.is_closed());
}

TEST_F(JackSystemTest, EndpointListingShowsOtherClientsPorts) {
  ASSERT_TRUE(manager_->create_virtual_device("mine", DeviceMode::BIDIR, false));
  auto peer = Peer("drum machine");
  ASSERT_TRUE(peer);
  auto list = manager_->backend()->list_endpoints();
  ASSERT_TRUE(list) << list.error().text;
  auto contains = [](const std::vector<std::optional<std::string>>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // The peer's output is a source applications can read; its input a destination.
  EXPECT_TRUE(contains(list->sources, peer->output_port()));
  EXPECT_TRUE(contains(list->destinations, peer->input_port()));
  EXPECT_FALSE(contains(list->sources, peer->input_port()));
  EXPECT_TRUE(contains(list->sources, FullName("mine", false)));
  EXPECT_TRUE(contains(list->destinations, FullName("mine", true)));
}

TEST_F(JackSystemTest, OneClientHoldsEveryPortOfTheManager) {
  for (int i = 0; i < 16; ++i) {
    auto created =
        manager_->create_virtual_device("port " + std::to_string(i), DeviceMode::BIDIR, false);
    ASSERT_TRUE(created) << created.error().text;
  }
  std::vector<std::string> ours;
  for (const auto& port : Ports()) {
    if (port.name.rfind("Quorvel", 0) == 0) {
      ours.push_back(port.name);
    }
  }
  EXPECT_EQ(ours.size(), 32u);
  for (const auto& name : ours) {
    EXPECT_EQ(name.substr(0, name.find(':')), "Quorvel") << name;
  }
}

// CPU time this process has used, user and system.
std::chrono::microseconds ProcessCpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::nanoseconds(now.tv_nsec));
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every port that goes changes the graph, after which the server has each client's
// libjack walk that client's list of ports (latency recomputation) on a thread of its own.
// Ports going one after another, as when a reload or a quit drops a manager, must never
// pull an entry out from under such a walk; many ports and rounds make the walks overlap.
// (With ports unregistered one by one from the active client, about every other run of
// this test crashed in that thread.)
TEST_F(JackSystemTest, ManagersWithManyPortsComeAndGoOverAndOver) {
  constexpr int kRounds = 30;
  constexpr int kPortsPerManager = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    manager_ = std::make_unique<MidiManager>(make_jack_midi_backend());
    for (int i = 0; i < kPortsPerManager; ++i) {
      auto created =
          manager_->create_virtual_device("port " + std::to_string(i), DeviceMode::BIDIR, false);
      ASSERT_TRUE(created) << created.error().text;
    }
    manager_.reset();
  }
  for (const auto& port : Ports()) {
    EXPECT_NE(port.name.rfind("Quorvel", 0), 0u) << port.name << " outlived its manager";
  }
}

TEST_F(JackSystemTest, ADisposedEndpointFallsSilentAtOnceAndItsPortGoesWithTheClient) {
  std::atomic<int> reads{0};  // outlives the backend, whose thread counts into it
  auto backend = make_jack_midi_backend();
  auto client = backend->create_client("Quorvel");
  ASSERT_TRUE(client) << client.error().text;
  auto destination = backend->create_destination(
      *client, "keys", [&](std::span<const std::uint8_t> /*packet*/, std::uint64_t /*played_us*/) {
        reads.fetch_add(1);
      });
  auto source = backend->create_source(*client, "keys");
  ASSERT_TRUE(destination && source);
  auto peer = Peer("app");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(server_->connect(peer->output_port(), FullName("keys", true)));
  ASSERT_TRUE(server_->connect(FullName("keys", false), peer->input_port()));
  peer->send(kNoteOn);
  ASSERT_TRUE(WaitFor([&] { return reads.load() == 1; }, 3s));
  backend->dispose_endpoint(*destination);
  peer->send(kNoteOn);

  // A burst that takes several cycles to go out, its source disposed while it does: what
  // went out arrives once and in order, and nothing after. Listeners read an output's
  // buffer as it stands, so a buffer left as it was would repeat every cycle.
  std::vector<MidiBytes> burst;
  for (std::uint8_t i = 0; i < 60; ++i) {
    MidiBytes message = SysEx(4000);
    message[1] = i;
    burst.push_back(std::move(message));
  }
  for (const auto& message : burst) {
    ASSERT_TRUE(backend->emit(*source, message));
  }
  ASSERT_EQ(peer->receive(3s), burst.front());
  backend->dispose_endpoint(*source);
  std::size_t next = 1;
  while (auto message = peer->receive(500ms)) {
    ASSERT_LT(next, burst.size()) << "the disposed source goes on sending";
    ASSERT_EQ(*message, burst[next]) << "message " << next;
    ++next;
  }
  EXPECT_EQ(reads.load(), 1) << "a disposed destination is still read";
  backend->dispose_client(*client);
  EXPECT_TRUE(PortsNamed("keys").empty());
}

TEST_F(JackSystemTest, MessagesLostWhileTheReadProcedureIsFarBehindAreCountedNotHidden) {
  constexpr int kSent = 6000;  // more than the hand-off holds
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};  // outlive the backend, whose thread uses them
  auto backend = make_jack_midi_backend();
  auto client = backend->create_client("Quorvel");
  ASSERT_TRUE(client) << client.error().text;
  auto destination = backend->create_destination(
      *client, "keys", [&](std::span<const std::uint8_t> /*packet*/, std::uint64_t /*played_us*/) {
        while (!released.load()) {
          std::this_thread::sleep_for(1ms);  // an engine that fell far behind
        }
        reads.fetch_add(1);
      });
  ASSERT_TRUE(destination) << destination.error().text;
  // However the test ends, the read procedure lets go before the backend waits for it.
  struct ReleaseOnExit {
    std::atomic<bool>& released;
    ~ReleaseOnExit() { released.store(true); }
  } release_on_exit{released};
  auto peer = Peer("app");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(server_->connect(peer->output_port(), FullName("keys", true)));
  for (int i = 0; i < kSent; ++i) {
    peer->send(kNoteOn);
  }
  ASSERT_TRUE(WaitFor([&] { return backend->input_overflows() > 0; }, 10s))
      << "nothing was counted lost while the read procedure was stuck";
  // Every message the peer played is either read or counted lost.
  released.store(true);
  ASSERT_TRUE(WaitFor(
      [&] { return reads.load() + static_cast<int>(backend->input_overflows()) == kSent; }, 10s))
      << reads.load() << " read, " << backend->input_overflows() << " counted lost";
  backend->dispose_client(*client);
}

TEST_F(JackSystemTest, AServerThatGoesAwayIsNoticedCostsNothingAndCanBeJoinedAgain) {
  auto backend = manager_->backend();
  ASSERT_TRUE(manager_->create_virtual_device("keys", DeviceMode::BIDIR, false));
  EXPECT_FALSE(backend->system_lost());

  // libjack writes to the dead server's socket: that must not raise SIGPIPE and end us.
  struct sigaction sigpipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sigpipe), 0);
  EXPECT_EQ(sigpipe.sa_handler, SIG_IGN);
  server_->kill();
  ASSERT_TRUE(WaitFor([&] { return backend->system_lost(); }, 3s));
  EXPECT_FALSE(backend->system_available());
  // Emits are dropped at once, as a success: the loss is told once, by whoever watches.
  const auto cpu_before = ProcessCpu();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(manager_->send_to_rx_device("keys", kNoteOn));
  }
  std::this_thread::sleep_for(1s);
  const auto idle_cpu = ProcessCpu() - cpu_before;
  std::cout << "CPU while the server is away: " << idle_cpu.count() / 1000
            << " ms in 1 s, 10,000 emits included\n";
  EXPECT_LT(idle_cpu, 300ms) << "something spins while the server is away";
  manager_.reset();  // the dead client's ports and client go without waiting for a server

  ASSERT_TRUE(server_->restart());
  EXPECT_TRUE(backend->system_available());
  EXPECT_FALSE(backend->system_lost()) << "found again";
  manager_ = std::make_unique<MidiManager>(backend);
  auto created = manager_->create_virtual_device("keys", DeviceMode::BIDIR, false);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(backend->system_lost());
  auto peer = Peer("after restart");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(server_->connect(peer->output_port(), FullName("keys", true)));
  ASSERT_TRUE(server_->connect(FullName("keys", false), peer->input_port()));
  peer->send(kNoteOn);
  const auto received = created->receiver->recv_for(3s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, kNoteOn);
  ASSERT_TRUE(manager_->send_to_rx_device("keys", kSysEx));
  EXPECT_EQ(peer->receive(3s), kSysEx);
}

TEST_F(JackSystemTest, TheProbeNamesTheServerThatAnswers) {
  const MidiSystemFacts facts = probe_jack_system();
  EXPECT_EQ(facts.kind, MidiSystemFacts::Kind::kJack) << "jackd's own libjack";
  EXPECT_EQ(facts.jack_server, server_->name());
  EXPECT_TRUE(facts.answering);
}

TEST(JackWithoutServer, CreationFailsWithAClearError) {
  const std::string missing = JackServer::unused_name();
  // Before this test makes any JACK client, so no thread reads the environment meanwhile.
  ::setenv("JACK_DEFAULT_SERVER", missing.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  MidiManager manager(make_jack_midi_backend());
  for (const std::string name : {"first", "second"}) {
    auto created = manager.create_virtual_device(name, DeviceMode::BIDIR, false);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text,
              "Failed to create JACK client: no JACK server \"" + missing + "\" is running");
  }
  manager.add_failed_device("first", DeviceMode::BIDIR, false);
  EXPECT_EQ(manager.get_device_status("first"), "midi_inactive");
  EXPECT_EQ(manager.send_to_rx_device("first", kNoteOn).error().text,
            "No source mapped for device 'first'");
  EXPECT_FALSE(manager.backend()->list_endpoints());

  const MidiSystemFacts facts = probe_jack_system();
  EXPECT_EQ(facts.jack_server, missing);
  EXPECT_FALSE(facts.answering);
}

}  // namespace
}  // namespace quorvel
