// The MIDI data path between two simulated machines: what an application plays into a
// port on one comes out of the same-named port on the other, and the local paths
// (loopback, local ports, degraded ports) echo as they should. The applications are
// played through the in-memory MIDI system; the network is real.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/quorvel_app.hpp"
#include "harness/console_capture.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_support::ConsoleCapture;
using testing_support::NetworkLab;

constexpr auto kArrival = 10s;    // generous: sanitizers on a busy machine
constexpr auto kSilence = 300ms;  // how long "nothing arrives" is watched for

// One machine's engine: its ports opened by the application's own start-up rules.
class Machine {
 public:
  Machine(NetworkLab& lab, std::size_t host) : lab_(lab), host_(host) {}

  // A network port on the host's interface, with its device, transport and threads.
  void OpenNetworkPort(const std::string& name, DeviceMode mode, bool loopback) {
    Open(name, {.mode = std::string(mode.text()),
                .loopback = loopback ? "on" : "off",
                .network = NetworkLab::kInterface});
    ASSERT_EQ(app.midi_manager()->read()->get_device_status(name), kDeviceActive);
  }

  // A local port: an echo to its own source, no network.
  void OpenLocalPort(const std::string& name) {
    Open(name, {.mode = "", .loopback = "", .network = "local"});
    ASSERT_EQ(app.midi_manager()->read()->get_device_status(name), kDeviceActive);
  }

  // A transmitting port whose network is not up: its transport slot starts empty.
  std::shared_ptr<TransportSlot> OpenDegradedPort(const std::string& name) {
    Open(name, {.mode = "tx", .loopback = "on", .network = "eth9"});
    const std::vector<DegradedPort>& waiting = app.ports().waiting_ports();
    EXPECT_EQ(waiting.size(), 1U);
    return waiting.empty() ? nullptr : waiting.back().transport;
  }

  void StartDispatcher() {
    ASSERT_FALSE(app.transports().empty());
    ASSERT_TRUE(app.start_dispatcher(std::move(dispatcher_)));
  }

  // One more transport on the host's shared receive socket.
  std::shared_ptr<TransportManager> MakeTransport() {
    return lab_.run_in(host_, [&]() -> std::shared_ptr<TransportManager> {
      const std::string ip = lab_.address(host_);
      RecvSocket socket = app.ports().receive_socket().socket();
      if (!socket) {
        if (!own_socket_) {
          auto created = TransportManager::create_recv_socket(ip);
          if (!created) {
            ADD_FAILURE() << created.error().text;
            return nullptr;
          }
          own_socket_ = *created;
        }
        socket = own_socket_;
      }
      auto transport = TransportManager::create(ip, socket);
      if (!transport) {
        ADD_FAILURE() << transport.error().text;
        return nullptr;
      }
      return *transport;
    });
  }

  // Lets go of the MIDI manager as a reload does once its dispatcher has stopped: the
  // dispatcher's records are the only other holders.
  void DropMidiManager() {
    dispatcher_.devices.clear();
    app.close_ports();
  }

  // An application plays into the port's destination.
  void Play(const std::string& port, const Bytes& bytes) {
    ASSERT_TRUE(backend->deliver(port, bytes)) << "no destination named " << port;
  }

  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  QuorvelApp app{backend};

 private:
  // Inside the host, where the port's interface is found and its sockets are made.
  void Open(const std::string& name, const MidiPortConfig& port) {
    lab_.run_in(host_, [&] { ASSERT_TRUE(app.open_port(name, port, dispatcher_).has_value()); });
  }

  NetworkLab& lab_;
  std::size_t host_;
  DispatcherSetup dispatcher_;  // handed to the dispatcher when it starts
  RecvSocket own_socket_;       // for transports made before any port opened
};

class ForwardingTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated machines: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    a_.emplace(*lab_, 0);
    b_.emplace(*lab_, 1);
  }

  void TearDown() override {
    if (!lab_) {
      return;
    }
    a_->app.dispatcher_stop->request();
    b_->app.dispatcher_stop->request();
  }

  // Everything `port` of `machine` emits within `timeout`, stopping at `count`.
  static std::vector<Bytes> Hear(Receiver<MidiBytes>& listener, std::size_t count,
                                 std::chrono::milliseconds timeout = kArrival) {
    std::vector<Bytes> heard;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (heard.size() < count) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        break;
      }
      if (auto message = listener.recv_for(deadline - now)) {
        heard.push_back(std::move(*message));
      }
    }
    return heard;
  }

  ConsoleCapture console_;
  std::optional<NetworkLab> lab_;
  std::optional<Machine> a_;
  std::optional<Machine> b_;
};

Bytes SysEx(std::size_t length) {
  Bytes message(length);
  message.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < length; ++i) {
    message[i] = static_cast<std::uint8_t>(i % 128);
  }
  message.back() = 0xF7;
  return message;
}

TEST_F(ForwardingTest, WhatIsPlayedIntoATxPortComesOutOfTheRxPortOfTheSameName) {
  a_->OpenNetworkPort("midi_sync", DeviceMode::TX, false);
  b_->OpenNetworkPort("midi_sync", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_b = b_->backend->listen("midi_sync");

  std::vector<Bytes> played = {{0x90, 60, 100}, SysEx(900)};
  for (int pulse = 0; pulse < 48; ++pulse) {
    played.push_back({0xF8});
  }
  played.push_back({0x80, 60, 0});
  for (const Bytes& message : played) {
    a_->Play("midi_sync", message);
  }
  EXPECT_EQ(Hear(heard_on_b, played.size()), played) << "intact and in order";
}

TEST_F(ForwardingTest, PortNamesThatDifferOnlyInLetterCaseMeetOnTheWire) {
  a_->OpenNetworkPort("MIDI_Sync", DeviceMode::TX, false);
  b_->OpenNetworkPort("midi_sync", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_b = b_->backend->listen("midi_sync");
  a_->Play("MIDI_Sync", {0xB0, 1, 64});
  EXPECT_EQ(Hear(heard_on_b, 1), (std::vector<Bytes>{{0xB0, 1, 64}}));
}

TEST_F(ForwardingTest, BidirPortsCarryBothWaysAndHearTheirOwnOnlyWithLoopback) {
  a_->OpenNetworkPort("jam", DeviceMode::BIDIR, true);
  b_->OpenNetworkPort("jam", DeviceMode::BIDIR, false);
  a_->StartDispatcher();
  b_->StartDispatcher();
  auto heard_on_a = a_->backend->listen("jam");
  auto heard_on_b = b_->backend->listen("jam");

  a_->Play("jam", {0x90, 1, 1});
  EXPECT_EQ(Hear(heard_on_b, 1), (std::vector<Bytes>{{0x90, 1, 1}}));
  EXPECT_EQ(Hear(heard_on_a, 1), (std::vector<Bytes>{{0x90, 1, 1}}))
      << "loopback on: A hears its own transmission through its dispatcher";

  b_->Play("jam", {0x90, 2, 2});
  EXPECT_EQ(Hear(heard_on_a, 1), (std::vector<Bytes>{{0x90, 2, 2}}));
  EXPECT_TRUE(Hear(heard_on_b, 1, kSilence).empty()) << "loopback off: B's own packet is dropped";
}

TEST_F(ForwardingTest, TxPortWithLoopbackEchoesToItsOwnSourceAndSends) {
  a_->OpenNetworkPort("lead", DeviceMode::TX, true);
  b_->OpenNetworkPort("lead", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_a = a_->backend->listen("lead");
  auto heard_on_b = b_->backend->listen("lead");
  a_->Play("lead", {0xC0, 5});
  EXPECT_EQ(Hear(heard_on_a, 1), (std::vector<Bytes>{{0xC0, 5}}));
  EXPECT_EQ(Hear(heard_on_b, 1), (std::vector<Bytes>{{0xC0, 5}}));
}

TEST_F(ForwardingTest, LocalPortEchoesEverythingAndSendsNothing) {
  a_->OpenLocalPort("desk");
  b_->OpenNetworkPort("desk", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_a = a_->backend->listen("desk");
  auto heard_on_b = b_->backend->listen("desk");
  a_->Play("desk", {0x90, 64, 1, 0x80, 64, 0});
  EXPECT_EQ(Hear(heard_on_a, 2), (std::vector<Bytes>{{0x90, 64, 1}, {0x80, 64, 0}}));
  EXPECT_TRUE(Hear(heard_on_b, 1, kSilence).empty());
}

TEST_F(ForwardingTest, DegradedPortEchoesAtOnceAndSendsOnceItsTransportArrives) {
  auto slot = a_->OpenDegradedPort("strings");
  b_->OpenNetworkPort("strings", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_a = a_->backend->listen("strings");
  auto heard_on_b = b_->backend->listen("strings");

  a_->Play("strings", {0x90, 50, 50});
  EXPECT_EQ(Hear(heard_on_a, 1), (std::vector<Bytes>{{0x90, 50, 50}}));
  EXPECT_TRUE(Hear(heard_on_b, 1, kSilence).empty()) << "no network yet";

  *slot->lock() = a_->MakeTransport();  // promoted: the same thread now sends
  a_->Play("strings", {0x90, 51, 51});
  EXPECT_EQ(Hear(heard_on_a, 1), (std::vector<Bytes>{{0x90, 51, 51}}));
  EXPECT_EQ(Hear(heard_on_b, 1), (std::vector<Bytes>{{0x90, 51, 51}}));
}

TEST_F(ForwardingTest, DroppingTheManagerEndsForwardingWithItsLineAndEchoesSilently) {
  a_->OpenNetworkPort("lead", DeviceMode::TX, true);  // forwarding + loopback echo
  a_->OpenLocalPort("desk");                          // local echo
  const SharedFlag monitor_flag = a_->app.monitor.monitor_enabled;
  // The settings, the open ports, this test, and three threads (a transmitting port has
  // no receive record).
  ASSERT_EQ(monitor_flag.use_count(), 6);

  a_->DropMidiManager();
  EXPECT_TRUE(console_.wait_for_text(
      "MIDI forwarding stopped for lead \u2014 port may no longer transmit"));
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  while (monitor_flag.use_count() > 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(monitor_flag.use_count(), 3) << "every thread has ended";
  EXPECT_EQ(console_.count([](const LogMessage& line) { return line.kind != LogKind::Plain; }), 1U)
      << "the echo threads end without a word";
}

TEST_F(ForwardingTest, ForeignPingIsAnsweredAndOwnPingIsNot) {
  b_->OpenNetworkPort("any", DeviceMode::RX, false);
  b_->StartDispatcher();
  // A plays the latency test by hand: its own socket on the control port.
  auto a_transport = a_->MakeTransport();
  ASSERT_TRUE(a_transport);
  sockaddr_in b_address{};
  b_address.sin_family = AF_INET;
  b_address.sin_port = htons(47910);
  ::inet_pton(AF_INET, lab_->address(1).c_str(), &b_address.sin_addr);

  const auto next_pong = [&]() -> std::optional<MidiPacket> {
    const auto deadline = std::chrono::steady_clock::now() + kSilence * 3;
    while (std::chrono::steady_clock::now() < deadline) {
      auto received = a_transport->receive_packet();
      if (received && *received && (*received)->packet.device_hash == 0xFFFFFFFF) {
        return (*received)->packet;
      }
    }
    return std::nullopt;
  };

  const MidiPacket own = MidiPacket::new_ping(b_->app.instance_id);
  a_transport->send_ctrl_unicast(own.serialize(), b_address);
  EXPECT_FALSE(next_pong()) << "B does not answer a ping that carries its own id";

  const MidiPacket ping = MidiPacket::new_ping(a_->app.instance_id);
  a_transport->send_ctrl_unicast(ping.serialize(), b_address);
  const auto pong = next_pong();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sender_id, b_->app.instance_id);
  EXPECT_EQ(pong->timestamp_us, ping.timestamp_us);
  ASSERT_GE(pong->payload.size(), 16U);
  EXPECT_TRUE(
      std::equal(a_->app.instance_id.begin(), a_->app.instance_id.end(), pong->payload.begin()));
  const PongTexts texts = pong->parse_pong_data();
  EXPECT_EQ(texts.hostname, machine_name());
  EXPECT_EQ(texts.version, kVersion);
  EXPECT_EQ(texts.build, kBuildNumber);
}

TEST_F(ForwardingTest, BurstOfInvalidDatagramsDoesNotHoldBackValidOnes) {
  a_->OpenNetworkPort("flood", DeviceMode::TX, false);
  b_->OpenNetworkPort("flood", DeviceMode::RX, false);
  b_->StartDispatcher();
  auto heard_on_b = b_->backend->listen("flood");
  auto a_transport = a_->MakeTransport();
  sockaddr_in b_address{};
  b_address.sin_family = AF_INET;
  b_address.sin_port = htons(47910);
  ::inet_pton(AF_INET, lab_->address(1).c_str(), &b_address.sin_addr);

  Bytes garbage = MidiPacket{{0x90, 1, 1}, a_->app.instance_id, 0, 0, 0}.serialize();
  garbage.back() ^= 0xFF;  // bad checksum
  for (int i = 0; i < 2000; ++i) {
    a_transport->send_ctrl_unicast(garbage, b_address);
  }
  a_->Play("flood", {0x90, 99, 99});
  EXPECT_EQ(Hear(heard_on_b, 1), (std::vector<Bytes>{{0x90, 99, 99}}));
}

}  // namespace
}  // namespace quorvel
