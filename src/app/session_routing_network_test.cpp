// Network MIDI sessions in the running engine, between simulated machines with real
// sockets: engine a offers its port "keys" as a session, engine b has the same port, and
// a participant (a NetworkSession of the test's own, on b's machine) joins a's session.
// Where a participant's MIDI goes and what it hears, for each mode of a's port; its held
// notes let go when it leaves; the session ended and announced again on a reload; what
// the console shows of it. The MIDI
// system is the in-memory one; mDNS is a recording stand-in.

#include <gtest/gtest.h>
#include <poll.h>

#include <arpa/inet.h>

#include "app/startup_fixture.hpp"
#include "base/text.hpp"
#include "commands/command_interpreter.hpp"
#include "discovery/announcement.hpp"
#include "harness/network_lab.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "session/network_session.hpp"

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

constexpr auto kArrival = 5s;
// What must not arrive is waited for this long.
constexpr auto kSilence = 300ms;
constexpr std::uint16_t kSessionPort = 5004;

class Engine {
 public:
  Engine(NetworkLab& lab, std::size_t host)
      : lab_(lab),
        host_(host),
        app_(backend, AppEnvironment{.clock = clock,
                                     .resolve_interface = {},
                                     .create_discovery = [announced = announced]() {
                                       return DiscoveryManager::with_daemon(
                                           std::make_unique<RecordingDaemon>(announced), "host");
                                     }}) {}

  Result<std::string> Load(const std::string& path) {
    return lab_.run_in(host_, [&] { return app_.load_config(path); });
  }
  Result<std::string> Reload() {
    return lab_.run_in(host_, [&] { return app_.full_reload(); });
  }
  std::vector<std::string> Sessions() {
    std::lock_guard lock(announced->mutex);
    std::vector<std::string> sessions;
    for (const ServiceAnnouncement& announcement : announced->announced) {
      if (announcement.service_type == kSessionServiceType) {
        sessions.push_back(announcement.instance_name + " " + announcement.address + ":" +
                           std::to_string(announcement.port));
      }
    }
    return sessions;
  }
  QuorvelApp& app() { return app_; }

  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingDaemon::Record> announced = std::make_shared<RecordingDaemon::Record>();

 private:
  NetworkLab& lab_;
  std::size_t host_;
  QuorvelApp app_;
};

// A session client on one of the machines, driven by the test's thread.
class Participant : public SessionSink {
 public:
  Participant(NetworkLab& lab, std::size_t host) {
    auto opened = lab.run_in(host, [&] {
      in_addr address{};
      ::inet_pton(AF_INET, lab.address(host).c_str(), &address);
      return NetworkSession::open({.name = "tablet", .address = address});
    });
    EXPECT_TRUE(opened) << opened.error().text;
    if (opened) {
      session.emplace(std::move(*opened));
    }
  }

  // Runs the session until `done` holds or `bound` has passed.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds bound = kArrival) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::array<pollfd, 2> fds{
          {{session->control_fd(), POLLIN, 0}, {session->data_fd(), POLLIN, 0}}};
      ::poll(fds.data(), fds.size(), 5);
      const auto now = std::chrono::steady_clock::now();
      for (const pollfd& fd : fds) {
        if (fd.revents != 0) {
          session->on_readable(fd.fd, now, *this);
        }
      }
      session->tick(now, *this);
    }
    return true;
  }
  void Pump(std::chrono::milliseconds span) {
    (void)PumpUntil([] { return false; }, span);
  }

  void Join(const std::string& address, std::uint16_t port = kSessionPort) {
    in_addr to{};
    ::inet_pton(AF_INET, address.c_str(), &to);
    ASSERT_TRUE(session->invite(to, port, std::chrono::steady_clock::now()));
    ASSERT_TRUE(PumpUntil([&] { return joined; }));
  }
  void Play(const Bytes& message) {
    ASSERT_TRUE(session->send(message, std::chrono::steady_clock::now()));
    Pump(20ms);
  }

  void on_joined(const SessionParticipant&) override { joined = true; }
  void on_midi(const SessionParticipant&, std::span<const std::uint8_t> message) override {
    heard.emplace_back(message.begin(), message.end());
  }
  void on_packets_lost(const SessionParticipant&, std::uint64_t) override {}
  void on_left(const SessionParticipant&, LeaveReason why) override {
    joined = false;
    left_ended = why == LeaveReason::kEnded;
  }

  std::optional<NetworkSession> session;
  bool joined = false;
  bool left_ended = false;
  std::vector<Bytes> heard;
};

class SessionRoutingTest : public testing::Test {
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

  void Start(Engine& engine, const std::string& name, const std::string& text) {
    directory_.write(text, name);
    auto loaded = engine.Load((directory_.path() / name).string());
    ASSERT_TRUE(loaded) << loaded.error().text;
  }

  bool Logged(const std::string& start) {
    const std::vector<std::string> lines = bare_lines(console_);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  }

  static std::optional<MidiBytes> Next(Receiver<MidiBytes>& listener,
                                       std::chrono::milliseconds bound) {
    return listener.recv_for(bound);
  }

  ConsoleCapture console_;
  ConfigDirectory directory_;
  std::optional<NetworkLab> lab_;
  std::optional<Engine> a_;
  std::optional<Engine> b_;
};

const Bytes kNoteOn = {0x90, 60, 100};
const Bytes kNoteOff = {0x80, 60, 0};
// What the engine sends in its place when it lets a held note go.
const Bytes kReleased = {0x80, 60, 64};
const Bytes kFromLan = {0x91, 64, 90};
const Bytes kFromApp = {0x92, 67, 80};

// For each mode of a's port: whether a participant's note reaches the LAN (b's port) and
// a's local source, whether a participant hears the LAN, and that it never hears what
// a's own applications play into the port.
TEST_F(SessionRoutingTest, AParticipantIsOneMoreMemberOfThePortByItsMode) {
  const struct {
    const char* mode;
    const char* loopback;
    bool to_lan;
    bool to_local;
    bool hears_lan;
  } kCases[] = {
      {"tx", "off", true, false, false}, {"tx", "on", true, true, false},
      {"rx", "off", false, true, true},  {"bidir", "off", true, true, true},
      {"bidir", "on", true, true, true},
  };
  Start(*b_, "b.ini", "[keys]\nmode = bidir\nnetwork = eth0\n");
  auto lan = b_->backend->listen("keys");
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " loopback " + c.loopback);
    Start(*a_, std::string("a-") + c.mode + c.loopback + ".ini",
          std::string("[keys]\nmode = ") + c.mode + "\nloopback = " + c.loopback +
              "\nnetwork = eth0\nsession = on\nsession_port = 5004\n");
    auto local = a_->backend->listen("keys");
    Participant tablet(*lab_, 1);
    ASSERT_NO_FATAL_FAILURE(tablet.Join(lab_->address(0)));

    tablet.Play(kNoteOn);
    EXPECT_EQ(Next(lan, c.to_lan ? kArrival : kSilence),
              c.to_lan ? std::optional(kNoteOn) : std::nullopt);
    EXPECT_EQ(Next(local, c.to_local ? kArrival : kSilence),
              c.to_local ? std::optional(kNoteOn) : std::nullopt);
    tablet.Play(kNoteOff);
    if (c.to_lan) {
      EXPECT_EQ(Next(lan, kArrival), kNoteOff);
    }
    if (c.to_local) {
      EXPECT_EQ(Next(local, kArrival), kNoteOff);
    }

    ASSERT_TRUE(b_->backend->deliver("keys", kFromLan));
    if (c.hears_lan) {
      EXPECT_TRUE(tablet.PumpUntil([&] { return !tablet.heard.empty(); }));
      EXPECT_EQ(tablet.heard, (std::vector<Bytes>{kFromLan}));
    }
    if (std::string(c.mode) != "rx") {
      ASSERT_TRUE(a_->backend->deliver("keys", kFromApp));
    }
    tablet.Pump(kSilence);
    EXPECT_EQ(tablet.heard, c.hears_lan ? std::vector<Bytes>{kFromLan} : std::vector<Bytes>{})
        << "a participant hears neither its own notes nor what a's applications play";

    a_->app().close_ports();  // the next case opens its own
    EXPECT_TRUE(tablet.PumpUntil([&] { return !tablet.joined; })) << "ended with the ports";
    while (lan.recv_for(50ms)) {
    }
  }
}

TEST_F(SessionRoutingTest, AParticipantThatLeavesHasItsHeldNotesLetGoAndAReloadEndsTheSession) {
  Start(*b_, "b.ini", "[keys]\nmode = bidir\nnetwork = eth0\n");
  Start(*a_, "quorvel.ini", "[keys]\nmode = bidir\nnetwork = eth0\nsession = on\n");
  const std::string name = "keys on " + machine_name();
  EXPECT_TRUE(Logged("  keys (bidir) \U0001f3b9 session \"" + name + "\" on " + lab_->address(0) +
                     ":5004"));
  EXPECT_EQ(a_->Sessions(),
            (std::vector<std::string>{"keys on host " + lab_->address(0) + ":5004"}));
  auto lan = b_->backend->listen("keys");
  auto local = a_->backend->listen("keys");

  {
    Participant tablet(*lab_, 1);
    ASSERT_NO_FATAL_FAILURE(tablet.Join(lab_->address(0)));
    EXPECT_TRUE(Eventually([&] {
      return Logged("Session participant joined " + name + ": tablet (" + lab_->address(1) + ")");
    }));
    tablet.Play(kNoteOn);
    EXPECT_EQ(Next(lan, kArrival), kNoteOn);
    EXPECT_EQ(Next(local, kArrival), kNoteOn);
    tablet.session->end();
  }
  // Its note is switched off wherever it went.
  EXPECT_EQ(Next(lan, kArrival), kReleased);
  EXPECT_EQ(Next(local, kArrival), kReleased);
  EXPECT_TRUE(Eventually([&] {
    return Logged("Session participant left " + name + ": tablet (" + lab_->address(1) + ")");
  }));
  EXPECT_TRUE(Eventually([&] {
    return Logged("Released 1 held note on keys from session participant tablet (" +
                  lab_->address(1) + "): it left the session");
  }));

  // A reload ends the session (its participants are told) and offers it again.
  Participant phone(*lab_, 1);
  ASSERT_NO_FATAL_FAILURE(phone.Join(lab_->address(0)));
  auto reloaded = a_->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_TRUE(phone.PumpUntil([&] { return !phone.joined; }));
  EXPECT_TRUE(phone.left_ended);
  EXPECT_EQ(a_->Sessions(),
            (std::vector<std::string>{"keys on host " + lab_->address(0) + ":5004"}));
  // It keeps inviting, every 5 s, and joins the new session.
  EXPECT_TRUE(phone.PumpUntil([&] { return phone.joined; }, 8s));
}

TEST_F(SessionRoutingTest, PacketsLostFromAParticipantLetItsHeldNotesGoBeforeWhatFollows) {
  Start(*b_, "b.ini", "[keys]\nmode = bidir\nnetwork = eth0\n");
  Start(*a_, "a.ini", "[keys]\nmode = bidir\nnetwork = eth0\nsession = on\n");
  auto lan = b_->backend->listen("keys");
  auto local = a_->backend->listen("keys");
  Participant tablet(*lab_, 1);
  ASSERT_NO_FATAL_FAILURE(tablet.Join(lab_->address(0)));
  tablet.Play(kNoteOn);
  EXPECT_EQ(Next(lan, kArrival), kNoteOn);
  EXPECT_EQ(Next(local, kArrival), kNoteOn);
  // The engine's receiver feedback says which packet it had last.
  ASSERT_TRUE(tablet.PumpUntil(
      [&] {
        const auto seen = tablet.session->snapshot().participants;
        return !seen.empty() && seen[0].acknowledged.has_value();
      },
      3s));
  const std::uint16_t last = *tablet.session->snapshot().participants[0].acknowledged;

  // Two packets go missing before this one: a volume change, in an RTP MIDI packet of
  // the participant's stream made by hand.
  const std::uint16_t sequence = static_cast<std::uint16_t>(last + 3);
  const std::uint32_t ssrc = tablet.session->ssrc();
  const Bytes packet = {0x80,
                        0xE1,
                        static_cast<std::uint8_t>(sequence >> 8),
                        static_cast<std::uint8_t>(sequence),
                        0,
                        0,
                        0,
                        0,
                        static_cast<std::uint8_t>(ssrc >> 24),
                        static_cast<std::uint8_t>(ssrc >> 16),
                        static_cast<std::uint8_t>(ssrc >> 8),
                        static_cast<std::uint8_t>(ssrc),
                        0x03,
                        0xB0,
                        0x07,
                        0x64};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, lab_->address(0).c_str(), &to.sin_addr);
  to.sin_port = htons(kSessionPort + 1);
  ASSERT_EQ(::sendto(tablet.session->data_fd(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(packet.size()));
  for (Receiver<MidiBytes>* where : {&lan, &local}) {
    EXPECT_EQ(Next(*where, kArrival), kReleased);
    EXPECT_EQ(Next(*where, kArrival), (Bytes{0xB0, 0x07, 0x64}));
  }
  EXPECT_TRUE(Eventually([&] {
    return Logged("Released 1 held note on keys from session participant tablet (" +
                  lab_->address(1) + "): packets from it were lost");
  }));
}

// The console of a's engine: "show sessions" lists the participant with the latency of
// its clock synchronisation and what it sent, and the monitor shows what it plays as
// received on the port.
TEST_F(SessionRoutingTest, TheConsoleShowsAParticipantAndWhatItPlays) {
  Start(*a_, "a.ini", "[keys]\nmode = bidir\nnetwork = eth0\nsession = on\n");
  a_->app().monitor.monitor_enabled->store(true);
  Participant tablet(*lab_, 1);
  ASSERT_NO_FATAL_FAILURE(tablet.Join(lab_->address(0)));
  const std::vector<OpenSession>& sessions = a_->app().ports().sessions();
  ASSERT_EQ(sessions.size(), 1U);
  const auto joined = [&] { return sessions[0].report->read()->participants; };
  // The tablet invited, so it starts the clock synchronisation, at once.
  ASSERT_TRUE(tablet.PumpUntil([&] { return !joined().empty() && joined()[0].latency; }));
  tablet.Play(kNoteOn);
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> lines = bare_lines(console_);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("midi_in") != std::string::npos && line.find("keys") != std::string::npos &&
             line.ends_with("note_on ch.1 note.60 vel.100");
    });
  })) << "the monitor shows the participant's note";
  ASSERT_TRUE(Eventually([&] { return joined()[0].packets_received == 1; }));

  const std::size_t before = console_.lines().size();
  process_command(a_->app(), "show sessions");
  std::vector<std::string> report = bare_lines(console_);
  report.erase(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_GE(report.size(), 5U);
  EXPECT_EQ(report[3],
            "keys on " + machine_name() + "  " + lab_->address(0) + "  control 5004, data 5005");
  const std::string row = report[4];
  EXPECT_TRUE(
      row.starts_with("  " + pad_right("tablet", 20) + " " + pad_right(lab_->address(1), 15) + " "))
      << row;
  EXPECT_EQ(row.find("\u2014"), std::string::npos) << "its latency is measured: " << row;
  EXPECT_TRUE(row.ends_with("        1      0")) << "one packet received, none lost: " << row;
}

}  // namespace
}  // namespace quorvel
