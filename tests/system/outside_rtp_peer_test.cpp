// The outside Network MIDI peer on its own: two of them on two simulated machines, one
// inviting the other, with no Quorvel session between them. It shows what a session test
// may count on: the invitation and clock synchronisation complete, a note, several messages
// in one packet and a 2,000-byte SysEx cross both ways whole, either side's end of session
// is reported on the other, and a refused invitation is reported. Entered into a machine
// with its own Avahi, it plays the same and announces nothing there.
//
// Needs root (network namespaces), Node.js and the peer's packages (scripts/setup); skips
// with the reason otherwise. Waits only bound a wait: nothing here asserts on a time.

#include "harness/outside_rtp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "harness/avahi_host.hpp"
#include "harness/network_lab.hpp"
#include "harness/sysex_message.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::NetworkLab;
using testing_support::OutsideRtpPeer;
using Bytes = OutsideRtpPeer::Bytes;

constexpr std::uint16_t kControlPort = 5004;
// Joining takes the library a few seconds: its first invitation goes out 1.5 s after it was
// asked for, and its first clock synchronisation 1.5 s after the data port was accepted.
constexpr auto kJoinWait = 20s;
constexpr auto kQuitWait = 10s;

const Bytes kNoteOn{0x90, 0x3C, 0x64};

// A peer on each of two machines, each with a session on the same control port.
class OutsideRtpPeerTest : public testing::Test {
 protected:
  static constexpr std::size_t kInviting = 0;
  static constexpr std::size_t kInvited = 1;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that has exited must not end the test with it
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no simulated LAN: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    if (auto node = run_and_capture("node", {"--version"}); !node || node->exit_status != 0) {
      GTEST_SKIP() << "no Node.js";
    }
    for (const std::size_t host : {kInviting, kInvited}) {
      auto peer = OutsideRtpPeer::start(*lab_, host);
      if (!peer && peer.error().text.find("not installed") != std::string::npos) {
        GTEST_SKIP() << peer.error().text;
      }
      ASSERT_TRUE(peer) << peer.error().text;
      peers_[host] = std::move(*peer);
    }
    for (const std::size_t host : {kInviting, kInvited}) {
      Status started = peer(host).start_session(SessionName(host), kControlPort);
      ASSERT_TRUE(started) << started.error().text;
    }
  }

  // Every peer still running quits on the end of its input, with status 0.
  void TearDown() override {
    for (auto& peer : peers_) {
      if (peer) {
        EXPECT_EQ(peer->finish(kQuitWait), 0) << peer->transcript();
      }
    }
  }

  OutsideRtpPeer& peer(std::size_t host) { return *peers_.at(host); }

  // The name of `host`'s session: words, as the names of Quorvel's sessions are.
  static std::string SessionName(std::size_t host) {
    return "outside peer " + std::to_string(host);
  }

  // `host`'s control port as the other side names it.
  std::string ControlEndpoint(std::size_t host) const {
    return lab_->address(host) + ":" + std::to_string(kControlPort);
  }

  // The inviting peer invites the other; both report the other joined, and their clock
  // synchronisation completed.
  void Join() {
    Status invited = peer(kInviting).invite(lab_->address(kInvited), kControlPort);
    ASSERT_TRUE(invited) << invited.error().text;
    for (const auto& [host, other] : {std::pair{kInviting, kInvited}, {kInvited, kInviting}}) {
      const std::string endpoint = ControlEndpoint(other);
      const auto joined = peer(host).wait_for("joined ", kJoinWait);
      ASSERT_EQ(joined, "joined " + endpoint + " " + SessionName(other)) << peer(host).transcript();
      ASSERT_EQ(peer(host).wait_for("synced ", kJoinWait), "synced " + endpoint)
          << peer(host).transcript();
    }
  }

  // `messages`, played in one packet by `from`, come out of the other peer whole and in
  // order.
  void ExpectCrossing(std::size_t from, const std::vector<Bytes>& messages) {
    const std::size_t to = from == kInviting ? kInvited : kInviting;
    auto sent = peer(from).send(messages);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, 1U) << "one participant";
    for (const Bytes& message : messages) {
      EXPECT_EQ(testing_support::message_difference(peer(to).next_message(), message), "")
          << peer(to).transcript();
    }
  }

  std::optional<NetworkLab> lab_;
  // A machine's own Avahi, where a test has one: it outlives the peers, which run inside.
  std::optional<testing_support::AvahiHost> avahi_;
  std::array<std::unique_ptr<OutsideRtpPeer>, 2> peers_;
};

TEST_F(OutsideRtpPeerTest, NotesAndALongSysExCrossBothWaysAndAnEndIsReported) {
  auto before_anyone = peer(kInviting).send(kNoteOn);
  ASSERT_TRUE(before_anyone) << before_anyone.error().text;
  EXPECT_EQ(*before_anyone, 0U) << "no participant yet";
  ASSERT_NO_FATAL_FAILURE(Join());

  for (const std::size_t from : {kInviting, kInvited}) {
    SCOPED_TRACE(from == kInviting ? "from the inviting side" : "from the invited side");
    ExpectCrossing(from, {kNoteOn});
    ExpectCrossing(from, {{0x80, 0x3C, 0x00}, {0x90, 0x3E, 0x64}, {0xB0, 0x07, 0x50}});
    ExpectCrossing(from, {testing_support::sysex_message(2000)});
  }

  Status ended = peer(kInviting).end_session();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(peer(kInvited).wait_for("left "),
            "left " + ControlEndpoint(kInviting) + " " + SessionName(kInviting))
      << peer(kInvited).transcript();
}

TEST_F(OutsideRtpPeerTest, APeerThatQuitsEndsItsSessionAndTheOtherSideIsTold) {
  ASSERT_NO_FATAL_FAILURE(Join());

  EXPECT_EQ(peer(kInvited).finish(kQuitWait), 0) << peer(kInvited).transcript();
  EXPECT_EQ(peer(kInviting).wait_for("left "),
            "left " + ControlEndpoint(kInvited) + " " + SessionName(kInvited))
      << peer(kInviting).transcript();
}

// Inside a machine with its own Avahi (entered through nsenter rather than `ip netns exec`),
// as a session test may run it: it plays as before, and that Avahi shows no session of it.
TEST_F(OutsideRtpPeerTest, OnAMachineWithItsOwnAvahiItPlaysAndAnnouncesNothing) {
  auto avahi = testing_support::AvahiHost::start(*lab_, kInviting, "outside-peer");
  if (!avahi) {
    GTEST_SKIP() << "no private Avahi: " << avahi.error().text;
  }
  avahi_.emplace(std::move(*avahi));
  peers_[kInviting].reset();
  auto inside = OutsideRtpPeer::start(avahi_->enter_prefix());
  ASSERT_TRUE(inside) << inside.error().text;
  peers_[kInviting] = std::move(*inside);
  Status started = peer(kInviting).start_session(SessionName(kInviting), kControlPort);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_NO_FATAL_FAILURE(Join());
  ExpectCrossing(kInviting, {kNoteOn});
  ExpectCrossing(kInvited, {kNoteOn});

  auto browsed = avahi_->run("timeout", {"10", "avahi-browse", "-p", "-t", "_apple-midi._udp"});
  ASSERT_TRUE(browsed) << browsed.error().text;
  EXPECT_EQ(browsed->exit_status, 0) << browsed->standard_error;
  EXPECT_EQ(browsed->standard_output, "");
}

// The session control messages of a session that turns every invitation down, written out
// by hand: "IN" in, "NO" back with the same token.
TEST_F(OutsideRtpPeerTest, AnInvitationTurnedDownIsReported) {
  peers_[kInvited].reset();  // its port is the refusing session's
  const UniqueFd refuser = lab_->run_in(kInvited, [] {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kControlPort);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      return UniqueFd();
    }
    const timeval timeout{20, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
  });
  ASSERT_TRUE(refuser.valid());

  Status invited = peer(kInviting).invite(lab_->address(kInvited), kControlPort);
  ASSERT_TRUE(invited) << invited.error().text;
  std::array<std::uint8_t, 512> invitation{};
  sockaddr_in inviter{};
  socklen_t inviter_size = sizeof inviter;
  const ssize_t got = ::recvfrom(refuser.get(), invitation.data(), invitation.size(), 0,
                                 reinterpret_cast<sockaddr*>(&inviter), &inviter_size);
  ASSERT_GE(got, 16) << "an invitation: signature, command, version, token, SSRC, name";
  ASSERT_EQ(std::memcmp(invitation.data(), "\xFF\xFFIN", 4), 0);
  // Signature, "NO", protocol version 2, the invitation's token, an SSRC of our own.
  std::array<std::uint8_t, 16> refusal{0xFF, 0xFF, 'N', 'O', 0, 0, 0, 2};
  std::memcpy(&refusal[8], &invitation[8], 4);
  refusal[12] = 0x5E;
  ASSERT_EQ(::sendto(refuser.get(), refusal.data(), refusal.size(), 0,
                     reinterpret_cast<const sockaddr*>(&inviter), inviter_size),
            static_cast<ssize_t>(refusal.size()));

  EXPECT_EQ(peer(kInviting).wait_for("refused ", kJoinWait), "refused " + ControlEndpoint(kInvited))
      << peer(kInviting).transcript();
}

}  // namespace
}  // namespace quorvel
