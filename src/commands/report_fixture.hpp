#pragma once
// A fixed application state for the report and command tests: an application on the
// in-memory MIDI system, a configuration, optionally a discovery manager whose peer table
// is fed from a scripted daemon instead of the network, and sessions whose state is a
// snapshot made by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/open_ports.hpp"
#include "app/quorvel_app.hpp"
#include "base/styled_text.hpp"
#include "console_log/console_log.hpp"
#include "discovery/discovery_manager.hpp"
#include "harness/console_capture.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "session/session_report.hpp"

namespace quorvel::testing_support {

// A daemon that announces nothing and delivers the browse events the test gives it.
class ScriptedDaemon final : public MdnsDaemon {
 public:
  explicit ScriptedDaemon(std::vector<BrowseEvent> events) : events_(std::move(events)) {}

  Result<Receiver<BrowseEvent>> browse(std::string_view) override {
    auto channel = make_unbounded_channel<BrowseEvent>();
    for (BrowseEvent& event : events_) {
      channel.sender.send(std::move(event));
    }
    open_stream_.emplace(std::move(channel.sender));  // the stream stays open
    return std::move(channel.receiver);
  }
  Status register_service(const ServiceAnnouncement&) override { return {}; }
  void withdraw_service(std::string_view, std::string_view) override {}
  void shutdown() override { open_stream_.reset(); }

 private:
  std::vector<BrowseEvent> events_;
  std::optional<Sender<BrowseEvent>> open_stream_;
};

// One port `device` as machine `host` announces it.
inline BrowseEvent Announced(const std::string& device, const std::string& mode,
                             const std::string& host, const std::string& address = "10.77.0.2") {
  return ServiceResolved{device + "@" + host + "._quorvel._udp.local.",
                         {{"device", device}, {"mode", mode}, {"hostname", host}},
                         {{true, address}},
                         47910};
}

inline in_addr Ipv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

// A participant as a session reports it; its data port is the one after its control port.
inline SessionSnapshot::Participant Joined(std::string name, const char* address,
                                           std::uint16_t control_port,
                                           std::optional<std::chrono::microseconds> latency,
                                           std::uint64_t received = 0, std::uint64_t lost = 0) {
  SessionSnapshot::Participant participant;
  participant.name = std::move(name);
  participant.address = Ipv4(address);
  participant.control_port = control_port;
  participant.data_port = static_cast<std::uint16_t>(control_port + 1);
  participant.latency = latency;
  participant.packets_received = received;
  participant.packets_lost = lost;
  return participant;
}

// The session of `port` named "<port> on studio-a" on 10.77.0.1, reporting `state`.
inline OpenSession Offered(const std::string& port, std::uint16_t control_port,
                           SessionSnapshot state) {
  auto report = std::make_shared<SessionReport>();
  state.name = port + " on studio-a";
  state.control_port = control_port;
  report->publish(std::move(state));
  return OpenSession{.port_name = port,
                     .name = port + " on studio-a",
                     .address = "10.77.0.1",
                     .control_port = control_port,
                     .report = std::move(report)};
}

// Colour sequences written out by hand, independently of the code under test.
inline const std::string kEnd = "\x1b[0m";
inline std::string Red(std::string_view t) { return "\x1b[31m" + std::string(t) + kEnd; }
inline std::string Green(std::string_view t) { return "\x1b[32m" + std::string(t) + kEnd; }
inline std::string Yellow(std::string_view t) { return "\x1b[33m" + std::string(t) + kEnd; }
inline std::string Cyan(std::string_view t) { return "\x1b[36m" + std::string(t) + kEnd; }
inline std::string White(std::string_view t) { return "\x1b[37m" + std::string(t) + kEnd; }
inline std::string Grey(std::string_view t) { return "\x1b[38;5;8m" + std::string(t) + kEnd; }
inline std::string Teal(std::string_view t) { return "\x1b[38;5;38m" + std::string(t) + kEnd; }
inline std::string Orange(std::string_view t) { return "\x1b[38;5;208m" + std::string(t) + kEnd; }
inline std::string BoldWhite(std::string_view t) {
  return "\x1b[37m\x1b[1m" + std::string(t) + kEnd;
}

// Colour-on expectations; in a run with colour off the same texts without sequences.
inline std::string Shown(const std::string& with_colour) {
  return colour_enabled() ? with_colour : strip_ansi(with_colour);
}

// The texts of every captured line.
inline std::vector<std::string> Texts(ConsoleCapture& console) {
  std::vector<std::string> texts;
  for (const LogMessage& line : console.lines()) {
    EXPECT_EQ(line.kind, LogKind::Plain) << line.text;
    texts.push_back(line.text);
  }
  return texts;
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : backend_(std::make_shared<MemoryBackend>()), app_(backend_) {}

  void AddPort(const std::string& name, const std::string& mode, const std::string& loopback,
               const std::string& network) {
    if (!app_.config) {
      app_.config.emplace();
    }
    app_.config->ports.insert_or_assign(name, MidiPortConfig{mode, loopback, network});
  }

  // A working virtual device for the port, as the start-up sequence would open it.
  void OpenDevice(const std::string& name, DeviceMode mode, bool loopback) {
    ASSERT_TRUE(app_.midi_manager()->write()->create_virtual_device(name, mode, loopback));
  }

  // Discovery under the machine name `own_host`, with a table of these announcements,
  // each new peer logged when `announce` is set.
  void StartDiscovery(const std::string& own_host, std::vector<BrowseEvent> events,
                      bool announce = false) {
    std::size_t expected = 0;  // this machine's own announcements are not peers
    for (const BrowseEvent& event : events) {
      const auto* resolved = std::get_if<ServiceResolved>(&event);
      expected += resolved != nullptr &&
                  resolved->full_name.find("@" + own_host + ".") == std::string::npos;
    }
    app_.discovery.emplace(DiscoveryManager::with_daemon(
        std::make_unique<ScriptedDaemon>(std::move(events)), own_host));
    app_.discovery->set_announce_peers(announce);
    ASSERT_TRUE(app_.discovery->start_browsing());
    // The browse thread applies the events on its own time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (KnownPeers() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(KnownPeers(), expected);
  }

  std::size_t KnownPeers() const {
    std::size_t count = 0;
    for (const RemoteDevice& device : app_.discovery->get_remote_only_devices({})) {
      count += device.peers.size();
    }
    return count;
  }

  std::shared_ptr<MemoryBackend> backend_;
  QuorvelApp app_;
};

}  // namespace quorvel::testing_support
