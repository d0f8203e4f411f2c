// A port offered as a Network MIDI session, with a member that Quorvel's team did not write:
// three simulated machines on one LAN. studio-a runs the whole engine with "keys" as a
// bidirectional port and its session on; studio-b runs the engine with the same port and no
// session; the third machine runs the outside RTP-MIDI peer (harness/outside_rtp_peer.hpp).
// Both engines have their own Avahi and are clients of one private JACK server, where
// outside JACK clients play and hear the music applications of each machine.
//
// The peer joins studio-a's session whichever side invites: what it plays comes out of
// studio-b's port and studio-a's own, in order; what is played into studio-b's port reaches
// it; a 2,000-byte SysEx arrives whole both ways; and the end of the session, from either
// side, is told on the other.
//
// Needs root (namespaces), jackd, avahi-daemon, dbus-daemon, Node.js and the peer's packages
// (scripts/setup); skips with the reason otherwise. Waits only bound a wait: nothing here
// asserts on a time.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/spawn.hpp"
#include "harness/avahi_host.hpp"
#include "harness/engine_machine.hpp"
#include "harness/jack_server.hpp"
#include "harness/network_lab.hpp"
#include "harness/outside_rtp_peer.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/sysex_message.hpp"
#include "harness/temporary_folder.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::EngineMachine;
using testing_support::EnginePort;
using testing_support::JackMidiPeer;
using testing_support::JackServer;
using testing_support::NetworkLab;
using testing_support::OutsideRtpPeer;
using Bytes = std::vector<std::uint8_t>;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
constexpr std::size_t kStudioA = 0;
constexpr std::size_t kStudioB = 1;
constexpr std::size_t kPeerHost = 2;
constexpr const char* kPort = "keys";
constexpr const char* kSessionName = "keys on studio-a";
constexpr const char* kPeerName = "outside peer";
constexpr std::uint16_t kPeerControlPort = 5004;
// Starting an engine (and its JACK client) under a sanitizer on a busy machine.
constexpr auto kEnginePatience = 30s;
// Joining takes the peer a few seconds: its first invitation goes out 1.5 s after it was
// asked for, its first clock synchronisation 1.5 s after the data port was accepted.
constexpr auto kJoinWait = 20s;
constexpr auto kMessageWait = 10s;
constexpr auto kLogWait = 10s;

const std::vector<Bytes> kPhrase{{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x50}, {0x80, 0x3C, 0x00}};

class NetworkSessionSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that has exited must not end the test with it
    if (auto node = run_and_capture("node", {"--version"}); !node || node->exit_status != 0) {
      GTEST_SKIP() << "no Node.js";
    }
    auto server = JackServer::start();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
    auto lab = NetworkLab::create(3);
    if (!lab) {
      GTEST_SKIP() << "no simulated LAN: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    auto folder = testing_support::TemporaryFolder::make("quorvel-sessions");
    ASSERT_TRUE(folder) << folder.error().text;
    folder_.emplace(std::move(*folder));
#if defined(__SANITIZE_THREAD__)
    // libdbus's lock order, which libavahi-client brings into the engines.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
#endif
    auto peer = OutsideRtpPeer::start(*lab_, kPeerHost);
    if (!peer && peer.error().text.find("not installed") != std::string::npos) {
      GTEST_SKIP() << peer.error().text;
    }
    ASSERT_TRUE(peer) << peer.error().text;
    peer_ = std::move(*peer);
    Status started = peer_->start_session(kPeerName, kPeerControlPort);
    ASSERT_TRUE(started) << started.error().text;
  }

  // The engines end, and none of them may have met a sanitizer's finding on its way.
  void TearDown() override {
    if (peer_) {
      EXPECT_EQ(peer_->finish(10s), 0) << "the peer stopped with an error:\n"
                                       << peer_->transcript();
    }
    for (auto& engine : engines_) {
      engine->request_stop();
    }
    engines_.clear();
    for (const char* machine : {"studio-a", "studio-b"}) {
      std::ifstream file(folder_ ? folder_->path() / machine / "daemon.log" : "");
      const std::string log{std::istreambuf_iterator<char>(file), {}};
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << machine << "'s log:\n" << log;
    }
  }

  // Starts `name`'s Avahi and engine on `host`, with the port "keys" as a bidirectional
  // port on the machine's one network and the further keys `session_keys`.
  EngineMachine* StartEngine(std::size_t host, const std::string& name,
                             const std::string& session_keys) {
    auto avahi = AvahiHost::start(*lab_, host, name);
    if (!avahi) {
      ADD_FAILURE() << avahi.error().text;
      return nullptr;
    }
    auto engine = EngineMachine::start(
        std::move(*avahi), lab_->namespace_name(host),
        {.binary = kQuorvel,
         .home = folder_->path() / name,
         .ports = {{.name = kPort, .mode = "bidir", .network = "auto", .more_keys = session_keys}},
         .jack_ports = [this] { return JackPortNames(); },
         .patience = kEnginePatience});
    if (!engine) {
      ADD_FAILURE() << engine.error().text;
      return nullptr;
    }
    engines_.push_back(std::move(*engine));
    return engines_.back().get();
  }

  // studio-a with its session and `more_keys`, then studio-b without one.
  void StartStudios(const std::string& more_keys = "") {
    a_ = StartEngine(kStudioA, "studio-a", "session = on\n" + more_keys);
    ASSERT_NE(a_, nullptr);
    b_ = StartEngine(kStudioB, "studio-b", "");
    ASSERT_NE(b_, nullptr);
  }

  std::vector<std::string> JackPortNames() const {
    auto ports = server_->ports();
    std::vector<std::string> names;
    for (const auto& port : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      names.push_back(port.name);
    }
    return names;
  }

  // An application on the JACK server that listens to `source`.
  std::unique_ptr<JackMidiPeer> Listener(const std::string& name, const std::string& source) {
    auto app = JackMidiPeer::open(name);
    EXPECT_TRUE(app) << app.error().text;
    if (!app) {
      return nullptr;
    }
    Status connected = server_->connect(source, (*app)->input_port());
    EXPECT_TRUE(connected) << connected.error().text;
    return std::move(*app);
  }

  // An application on the JACK server that plays into `destination`.
  std::unique_ptr<JackMidiPeer> Player(const std::string& name, const std::string& destination) {
    auto app = JackMidiPeer::open(name);
    EXPECT_TRUE(app) << app.error().text;
    if (!app) {
      return nullptr;
    }
    Status connected = server_->connect((*app)->output_port(), destination);
    EXPECT_TRUE(connected) << connected.error().text;
    return std::move(*app);
  }

  // Where studio-a's session takes invitations, as its port line tells.
  std::optional<std::pair<std::string, std::uint16_t>> SessionEndpoint() const {
    const std::string announced = std::string("session \"") + kSessionName + "\" on ";
    const auto line = a_->wait_for_log_line(announced, kLogWait);
    std::smatch found;
    if (!line || !std::regex_search(*line, found, std::regex(announced + R"((\S+):(\d+))"))) {
      return std::nullopt;
    }
    return std::pair{found[1].str(), static_cast<std::uint16_t>(std::stoul(found[2].str()))};
  }

  // The peer reports studio-a's session joined at `endpoint`, and its clock synchronised.
  void ExpectPeerJoined(const std::string& endpoint) {
    ASSERT_EQ(peer_->wait_for("joined ", kJoinWait),
              "joined " + endpoint + " " + std::string(kSessionName))
        << peer_->transcript() << "studio-a's log:" << a_->log_tail(10);
    ASSERT_EQ(peer_->wait_for("synced ", kJoinWait), "synced " + endpoint)
        << "the clock synchronisation did not complete:\n"
        << peer_->transcript() << "studio-a's log:" << a_->log_tail(10);
  }

  // The peer plays `messages` in one packet: they come out of studio-a's and studio-b's port
  // whole and in order, each once.
  void ExpectPeerHeardOnBothMachines(const std::vector<Bytes>& messages) {
    auto sent = peer_->send(messages);
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_EQ(*sent, 1U) << "studio-a's session is the peer's one participant";
    for (const auto& [listener, machine] :
         {std::pair{a_listener_.get(), "studio-a"}, std::pair{b_listener_.get(), "studio-b"}}) {
      for (const Bytes& message : messages) {
        EXPECT_EQ(testing_support::message_difference(listener->receive(kMessageWait), message), "")
            << "from " << machine << "'s port";
      }
    }
  }

  // Each of `messages` played into studio-b's port reaches the peer, whole and in order.
  void ExpectStudioBHeardByPeer(const std::vector<Bytes>& messages) {
    for (const Bytes& message : messages) {
      b_player_->send(message);
    }
    for (const Bytes& message : messages) {
      EXPECT_EQ(testing_support::message_difference(peer_->next_message(kMessageWait), message), "")
          << peer_->transcript() << "studio-a's log:" << a_->log_tail(10);
    }
  }

  // The applications: one listening on each machine's port, one playing into studio-b's.
  void ConnectApplications() {
    a_listener_ = Listener("listener on studio-a", a_->jack_source(kPort));
    b_listener_ = Listener("listener on studio-b", b_->jack_source(kPort));
    b_player_ = Player("player on studio-b", b_->jack_destination(kPort));
    ASSERT_TRUE(a_listener_ && b_listener_ && b_player_);
  }

  // The participant line studio-a logs about the peer, up to the reason.
  std::string ParticipantLine(const std::string& what) const {
    return "Session participant " + what + " " + kSessionName + ": " + kPeerName + " (" +
           lab_->address(kPeerHost) + ")";
  }

  // In this order on destruction (the applications and the peer first): the engines, their
  // folders, the LAN, the server.
  std::optional<JackServer> server_;
  std::optional<NetworkLab> lab_;
  std::optional<testing_support::TemporaryFolder> folder_;
  std::vector<std::unique_ptr<EngineMachine>> engines_;
  EngineMachine* a_ = nullptr;
  EngineMachine* b_ = nullptr;
  std::unique_ptr<OutsideRtpPeer> peer_;
  std::unique_ptr<JackMidiPeer> a_listener_;
  std::unique_ptr<JackMidiPeer> b_listener_;
  std::unique_ptr<JackMidiPeer> b_player_;
};

TEST_F(NetworkSessionSystemTest, APeerThatJoinsPlaysWithBothMachinesAndItsEndIsToldOnStudioA) {
  ASSERT_NO_FATAL_FAILURE(StartStudios());
  const auto endpoint = SessionEndpoint();
  ASSERT_TRUE(endpoint) << "studio-a logged no port line for its session:" << a_->log_tail(20);
  ASSERT_NO_FATAL_FAILURE(ConnectApplications());

  Status invited = peer_->invite(endpoint->first, endpoint->second);
  ASSERT_TRUE(invited) << invited.error().text;
  ASSERT_NO_FATAL_FAILURE(
      ExpectPeerJoined(endpoint->first + ":" + std::to_string(endpoint->second)));
  EXPECT_TRUE(a_->wait_for_log_line(ParticipantLine("joined"), kLogWait)) << a_->log_tail(10);

  {
    SCOPED_TRACE("from the peer");
    ExpectPeerHeardOnBothMachines(kPhrase);
    ExpectPeerHeardOnBothMachines({testing_support::sysex_message(2000)});
  }
  {
    SCOPED_TRACE("from studio-b");
    ExpectStudioBHeardByPeer(kPhrase);
    ExpectStudioBHeardByPeer({testing_support::sysex_message(2000)});
  }

  Status ended = peer_->end_session();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(a_->wait_for_log_line(ParticipantLine("left"), kLogWait))
      << "studio-a did not tell that the peer left:" << a_->log_tail(10);
}

// studio-a invites the peer itself (session_connect), the peer only listening: the peer's
// clock synchronisation as the invited side completes, notes pass, and studio-a's quit ends
// the session on the peer's side.
TEST_F(NetworkSessionSystemTest, ASessionStudioAInvitesPlaysAndStudioAsQuitIsToldToThePeer) {
  ASSERT_NO_FATAL_FAILURE(StartStudios("session_connect = " + lab_->address(kPeerHost) + ":" +
                                       std::to_string(kPeerControlPort) + "\n"));
  const auto endpoint = SessionEndpoint();
  ASSERT_TRUE(endpoint) << "studio-a logged no port line for its session:" << a_->log_tail(20);
  const std::string session = endpoint->first + ":" + std::to_string(endpoint->second);
  ASSERT_NO_FATAL_FAILURE(ConnectApplications());

  ASSERT_NO_FATAL_FAILURE(ExpectPeerJoined(session));
  {
    SCOPED_TRACE("from the peer");
    ExpectPeerHeardOnBothMachines(kPhrase);
  }
  {
    SCOPED_TRACE("from studio-b");
    ExpectStudioBHeardByPeer(kPhrase);
  }

  a_->request_stop();
  EXPECT_EQ(peer_->wait_for("left ", kLogWait), "left " + session + " " + kSessionName)
      << "the peer was not told that studio-a ended the session:\n"
      << peer_->transcript();
}

}  // namespace
}  // namespace quorvel
