// A NetworkSession against a peer made of exact bytes on the loopback interface: the
// wire forms it answers with and sends (as session_message.hpp and rtp_header.hpp lay
// them out), invitations both ways, clock synchronisation in both roles, receiver
// feedback, the end, what it refuses, the bound on participants, sequence gaps and the
// datagrams it ignores.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/network_session.hpp"
#include "session/session_test_support.hpp"

namespace quorvel::session_testing {
namespace {

using Port = LoopbackPeer::Port;
using State = SessionSnapshot::Invitation::State;

// Open() forces this SSRC on the session, so the tests can write out in full the bytes they expect
// from it.
constexpr std::uint32_t kSessionSsrc = 0x51515151;
constexpr std::uint32_t kPeerSsrc = 0x0A0B0C0D;
// The token the peer puts in its own invitations, which the session must echo in its answers. When
// the session invites, it picks the token itself, and the test reads it with Load32.
constexpr std::uint32_t kToken = 0x12345678;
const std::string kName = "keys on studio-a";

// Reads a big-endian word: 12 34 56 78 gives 0x12345678. at() throws when the bytes run out, so
// callers check the size first.
std::uint32_t Load32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at) << 24 | bytes.at(at + 1) << 16 |
                                    bytes.at(at + 2) << 8 | bytes.at(at + 3));
}

class SessionWireTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(LoopbackOptions(kName)); }

  // The ASSERT leaves Open() alone, not the test that called it, so a test that opens again and
  // must stop on failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Open(NetworkSession::Options options) {
    options.ssrc = kSessionSsrc;
    auto opened = NetworkSession::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().text;
    // Reached only once the new session is open: after a failed open the earlier one stays in
    // place.
    session.reset();
    session.emplace(std::move(*opened));
  }

  // The session reads what came to one of its ports.
  void ReadsControl() { Reads(session->control_fd()); }
  void ReadsData() { Reads(session->data_fd()); }
  // The wait is in real time, while `now`, the time the session is told, moves only when a test
  // moves it. If nothing comes, on_readable is not called.
  void Reads(int fd) {
    ASSERT_TRUE(WaitReadable(fd, 1000ms)) << "nothing came";
    session->on_readable(fd, now, sink);
  }
  // Tests that call session->tick with a later time instead look ahead without moving `now`, so
  // their next offsets still count from the same moment.
  void Ticks() { session->tick(now, sink); }

  // The peer invites the session on both ports, and is accepted on both.
  void PeerJoins(std::uint32_t ssrc = kPeerSsrc) {
    // The control port must come first, since an invitation that starts on the data port is
    // refused. Each acceptance is taken off the peer's socket here, so that later calls of Next
    // see only what follows the joining.
    peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, ssrc, "Mac"));
    ReadsControl();
    EXPECT_EQ(peer.Next(Port::kControl), Exchange("OK", kToken, kSessionSsrc, kName));
    peer.Send(Port::kData, session->data_port(), Exchange("IN", kToken, ssrc, "Mac"));
    ReadsData();
    EXPECT_EQ(peer.Next(Port::kData), Exchange("OK", kToken, kSessionSsrc, kName));
  }

  // The session invites the peer, which accepts on both ports; the token it was asked with.
  std::uint32_t SessionInvitesPeer() {
    // Expectations rather than assertions, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(session->invite(Address("127.0.0.1"), peer.control_port(), now));
    const Bytes invitation = peer.Next(Port::kControl);
    // The token stands at octet 8, after the FF FF mark, the command and the version. A short or
    // absent invitation gives 0, so the comparison below fails instead of Load32 throwing.
    const std::uint32_t token = invitation.size() >= 16 ? Load32(invitation, 8) : 0;
    EXPECT_EQ(invitation, Exchange("IN", token, kSessionSsrc, kName));
    // This acceptance is what makes the session send its second invitation, with the same token,
    // to the peer's data port.
    peer.Send(Port::kControl, session->control_port(), Exchange("OK", token, kPeerSsrc, "Mac"));
    ReadsControl();
    EXPECT_EQ(peer.Next(Port::kData), Exchange("IN", token, kSessionSsrc, kName));
    peer.Send(Port::kData, session->data_port(), Exchange("OK", token, kPeerSsrc, "Mac"));
    ReadsData();
    return token;
  }

  const SessionSnapshot::Participant& OnlyParticipant() {
    // The reference returned points into this member, so the next call of OnlyParticipant()
    // invalidates it.
    snapshot = session->snapshot();
    EXPECT_EQ(snapshot.participants.size(), 1u);
    // The expectation above does not stop the test, and front() of an empty vector is undefined,
    // so a blank participant stands in after the failure is noted.
    if (snapshot.participants.empty()) {
      snapshot.participants.emplace_back();
    }
    return snapshot.participants.front();
  }

  // Optional because it is opened in SetUp(), after the fixture is built, and because Open() may
  // replace it during a test.
  std::optional<NetworkSession> session;
  RecordingSink sink;
  LoopbackPeer peer;
  Clock::time_point now = kStart;
  SessionSnapshot snapshot;
};

TEST_F(SessionWireTest, AcceptsAPeerThatInvitesItOnBothPorts) {
  peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  ReadsControl();
  EXPECT_EQ(peer.Next(Port::kControl), Exchange("OK", kToken, kSessionSsrc, kName));
  // Half-way: not a participant yet, and its MIDI is not taken.
  EXPECT_TRUE(session->snapshot().participants.empty());
  peer.Send(Port::kData, session->data_port(), RtpMidi(1, 0, kPeerSsrc, {0x90, 0x3C, 0x64}));
  ReadsData();
  EXPECT_TRUE(sink.events.empty());

  peer.Send(Port::kData, session->data_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  ReadsData();
  // Receive rather than Next, to see the port the answer came from as well as its bytes.
  const auto accepted = peer.Receive(Port::kData);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->bytes, Exchange("OK", kToken, kSessionSsrc, kName));
  EXPECT_EQ(accepted->from_port, session->data_port());
  EXPECT_EQ(session->data_port(), session->control_port() + 1);
  EXPECT_EQ(sink.events, std::vector<std::string>{"joined Mac"});

  const auto& participant = OnlyParticipant();
  EXPECT_EQ(participant.name, "Mac");
  EXPECT_EQ(participant.address.s_addr, Address("127.0.0.1").s_addr);
  EXPECT_EQ(participant.control_port, peer.control_port());
  EXPECT_EQ(participant.data_port, peer.control_port() + 1);
  EXPECT_EQ(participant.ssrc, kPeerSsrc);
  EXPECT_FALSE(participant.invited);
  EXPECT_FALSE(participant.latency);

  // An invitation repeated (our acceptance lost on the way) is accepted again.
  peer.Send(Port::kData, session->data_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  ReadsData();
  EXPECT_EQ(peer.Next(Port::kData), Exchange("OK", kToken, kSessionSsrc, kName));
  EXPECT_EQ(sink.events, std::vector<std::string>{"joined Mac"});
}

// ESC (1B) and BEL (07) each become EF BF BD, the UTF-8 form of U+FFFD, and the printable rest
// stays. The data port invitation says plain "Mac", so this also shows that the name given on the
// control port is the one kept.
TEST_F(SessionWireTest, MakesTheNameOfAPeerPrintable) {
  peer.Send(Port::kControl, session->control_port(),
            Exchange("IN", kToken, kPeerSsrc, "Mac\x1B]0;owned\x07"));
  ReadsControl();
  peer.Send(Port::kData, session->data_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  ReadsData();
  EXPECT_EQ(OnlyParticipant().name, "Mac\xEF\xBF\xBD]0;owned\xEF\xBF\xBD");
}

TEST_F(SessionWireTest, ReadsTheMidiOfAPeerAndSendsItOurs) {
  PeerJoins();
  // Three messages in one packet: the second under running status, the third a delta
  // time later.
  peer.Send(
      Port::kData, session->data_port(),
      RtpMidi(7, 0x10, kPeerSsrc, {0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64, 0x0A, 0x80, 0x3C, 0x00}));
  // The list reads as 90 3C 64, then delta time 00 and 3E 64 under the running status 90, then
  // delta time 0A and 80 3C 00. The sink gets the second message with its status octet restored.
  ReadsData();
  EXPECT_EQ(sink.events, (std::vector<std::string>{"joined Mac", "midi Mac 90 3C 64",
                                                   "midi Mac 90 3E 64", "midi Mac 80 3C 00"}));

  ASSERT_TRUE(session->send(Bytes{0x90, 0x3C, 0x64}, now));
  const Bytes first = peer.Next(Port::kData);
  // 12 octets of RTP header, one of MIDI list header and three of MIDI.
  ASSERT_EQ(first.size(), 16u);
  // The session picks its first sequence number, so the test reads it from octets 2 and 3 and
  // expects the next packet to carry one more. The cast below lets 65535 be followed by 0.
  const auto sequence = static_cast<std::uint16_t>(first[2] << 8 | first[3]);
  EXPECT_EQ(first, RtpMidi(sequence, static_cast<std::uint32_t>(WireClock(now)), kSessionSsrc,
                           {0x90, 0x3C, 0x64}));
  now += 1ms;
  ASSERT_TRUE(session->send(Bytes{0x80, 0x3C, 0x00}, now));
  EXPECT_EQ(peer.Next(Port::kData),
            RtpMidi(static_cast<std::uint16_t>(sequence + 1),
                    static_cast<std::uint32_t>(WireClock(now)), kSessionSsrc, {0x80, 0x3C, 0x00}));
  // What a list cannot carry is not sent.
  ASSERT_TRUE(session->send(Bytes{0x3C, 0x64}, now));
  EXPECT_TRUE(peer.Next(Port::kData, 50ms).empty());
}

TEST_F(SessionWireTest, AnswersTheClockSynchronisationOfAPeer) {
  PeerJoins();
  peer.Send(Port::kData, session->data_port(), ClockSyncBytes(kPeerSsrc, 0, 5000));
  ReadsData();
  // The session puts its own clock in the second timestamp. `now` does not move between the
  // reading and this line, so the value is exact.
  const std::uint64_t answered = WireClock(now);
  EXPECT_EQ(peer.Next(Port::kData), ClockSyncBytes(kSessionSsrc, 1, 5000, answered));
  // A round trip of 4 ms on the peer's clock.
  peer.Send(Port::kData, session->data_port(), ClockSyncBytes(kPeerSsrc, 2, 5000, answered, 5040));
  ReadsData();
  // The peer's clock went from 5000 to 5040, and 40 units of 100 microseconds are 4 ms. Latency is
  // half the round trip, 2000 microseconds.
  EXPECT_EQ(OnlyParticipant().latency, std::chrono::microseconds(2000));
  // A last step that does not close an exchange of ours is not believed.
  peer.Send(Port::kData, session->data_port(),
            ClockSyncBytes(kPeerSsrc, 2, 5000, answered + 1, 5400));
  // The second timestamp is one off from the one the session gave. Had the step been believed, 400
  // units would be a 40 ms round trip and the latency would now be 20 ms.
  ReadsData();
  EXPECT_EQ(OnlyParticipant().latency, std::chrono::microseconds(2000));
  EXPECT_TRUE(peer.Next(Port::kData, 50ms).empty());
}

TEST_F(SessionWireTest, AsksASilentPeerThatInvitedItWhetherItIsStillThere) {
  PeerJoins();
  const Clock::time_point joined = now;
  // The peer did the inviting, so the session leaves the clock synchronisation to it and starts an
  // exchange of its own only after ten seconds of silence.
  session->tick(joined + 9900ms, sink);
  EXPECT_TRUE(peer.Next(Port::kData, 50ms).empty());
  now = joined + 10s;
  Ticks();
  const std::uint64_t started = WireClock(now);
  EXPECT_EQ(peer.Next(Port::kData), ClockSyncBytes(kSessionSsrc, 0, started));
  // 0x99 is an arbitrary peer clock: the session has only to return it unchanged in the last step.
  peer.Send(Port::kData, session->data_port(), ClockSyncBytes(kPeerSsrc, 1, started, 0x99));
  ReadsData();
  // The third timestamp equals the first because `now` has not moved since the exchange began.
  EXPECT_EQ(peer.Next(Port::kData), ClockSyncBytes(kSessionSsrc, 2, started, 0x99, started));
  // It answered: not dropped a minute after it joined.
  session->tick(joined + 60s, sink);
  EXPECT_EQ(sink.events, std::vector<std::string>{"joined Mac"});
}

TEST_F(SessionWireTest, InvitesAgainEveryFiveSecondsWhileUnansweredOrRefused) {
  ASSERT_TRUE(session->invite(Address("127.0.0.1"), peer.control_port(), now));
  Bytes invitation = peer.Next(Port::kControl);
  // 16 octets of fixed fields, the name and its closing zero. Checked with ASSERT because Load32
  // would throw on a shorter datagram.
  ASSERT_EQ(invitation.size(), 16 + kName.size() + 1);
  EXPECT_EQ(invitation, Exchange("IN", Load32(invitation, 8), kSessionSsrc, kName));
  EXPECT_EQ(session->snapshot().invitations.at(0).state, State::kInviting);
  // An invitation to this address and port already stands, so a second one is turned down.
  EXPECT_FALSE(session->invite(Address("127.0.0.1"), peer.control_port(), now));

  // No answer: asked again after five seconds, not before.
  session->tick(now + 4900ms, sink);
  EXPECT_TRUE(peer.Next(Port::kControl, 50ms).empty());
  now += 5s;
  Ticks();
  invitation = peer.Next(Port::kControl);
  ASSERT_EQ(invitation.size(), 16 + kName.size() + 1);
  // Read again from each invitation, so the test does not rely on the token staying the same
  // between attempts.
  std::uint32_t token = Load32(invitation, 8);
  EXPECT_EQ(invitation, Exchange("IN", token, kSessionSsrc, kName));

  // Refused: asked again five seconds after the last time.
  peer.Send(Port::kControl, session->control_port(), Exchange("NO", token, kPeerSsrc));
  ReadsControl();
  EXPECT_EQ(session->snapshot().invitations.at(0).state, State::kRefused);
  // The refusal was read at the same `now` as the last attempt, so it neither shortens nor
  // restarts the five seconds.
  now += 5s;
  Ticks();
  invitation = peer.Next(Port::kControl);
  ASSERT_EQ(invitation.size(), 16 + kName.size() + 1);
  token = Load32(invitation, 8);

  // Accepted on the control port: invited on the data port, from the session's.
  peer.Send(Port::kControl, session->control_port(), Exchange("OK", token, kPeerSsrc, "Mac"));
  ReadsControl();
  const auto data_invitation = peer.Receive(Port::kData);
  ASSERT_TRUE(data_invitation);
  EXPECT_EQ(data_invitation->bytes, Exchange("IN", token, kSessionSsrc, kName));
  EXPECT_EQ(data_invitation->from_port, session->data_port());
  peer.Send(Port::kData, session->data_port(), Exchange("OK", token, kPeerSsrc, "Mac"));
  ReadsData();
  EXPECT_EQ(sink.events, std::vector<std::string>{"joined Mac"});
  EXPECT_EQ(session->snapshot().invitations.at(0).state, State::kJoined);
  EXPECT_TRUE(OnlyParticipant().invited);
}

TEST_F(SessionWireTest, LeadsTheClockSynchronisationOfThoseItInvited) {
  const std::uint32_t token = SessionInvitesPeer();
  const Clock::time_point joined = now;
  // No time has passed since the joining: the side that invited starts the first exchange at its
  // first tick.
  Ticks();
  const std::uint64_t started = WireClock(now);
  EXPECT_EQ(peer.Next(Port::kData), ClockSyncBytes(kSessionSsrc, 0, started));
  peer.Send(Port::kData, session->data_port(), ClockSyncBytes(kPeerSsrc, 1, started, 0x99));
  // The clock moves before the answer is read, so the session sees it 6 ms after it asked and
  // works out a latency of 3 ms.
  now += 6ms;
  ReadsData();
  EXPECT_EQ(peer.Next(Port::kData), ClockSyncBytes(kSessionSsrc, 2, started, 0x99, WireClock(now)));
  EXPECT_EQ(OnlyParticipant().latency, std::chrono::microseconds(3000));

  // Again every second at first, then every ten.
  std::vector<int> sync_seconds;
  // None of these exchanges is answered. With the one at second 0, the first five are a second
  // apart, and the next comes ten seconds after the one at 4, at 14.
  for (int second = 1; second <= 15; ++second) {
    session->tick(joined + std::chrono::seconds(second), sink);
    if (!peer.Next(Port::kData, 20ms).empty()) {
      sync_seconds.push_back(second);
    }
  }
  EXPECT_EQ(sync_seconds, (std::vector<int>{1, 2, 3, 4, 14}));

  // Unanswered for the time-out after the last word from it: dropped, and told so.
  const Clock::time_point last_heard = joined + 6ms;
  session->tick(last_heard + 59s, sink);
  EXPECT_EQ(sink.events, std::vector<std::string>{"joined Mac"});
  session->tick(last_heard + 60s, sink);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"joined Mac", "left Mac timed out"}));
  EXPECT_EQ(peer.Next(Port::kControl), Exchange("BY", token, kSessionSsrc));
  EXPECT_TRUE(session->snapshot().participants.empty());
  // Its invitation stands: it is asked again.
  session->tick(last_heard + 65s, sink);
  const Bytes invitation = peer.Next(Port::kControl);
  ASSERT_EQ(invitation.size(), 16 + kName.size() + 1);
  EXPECT_EQ(invitation, Exchange("IN", Load32(invitation, 8), kSessionSsrc, kName));
}

TEST_F(SessionWireTest, SendsReceiverFeedbackAndReadsThePeers) {
  PeerJoins();
  peer.Send(Port::kData, session->data_port(), RtpMidi(7, 0, kPeerSsrc, {0xF8}));
  ReadsData();
  // The first feedback does not wait a second: it goes out at the first tick after a packet, to
  // the control port although the MIDI came on the data port.
  Ticks();
  EXPECT_EQ(peer.Next(Port::kControl), FeedbackBytes(kSessionSsrc, 7));
  // At most once a second, and only after packets came.
  peer.Send(Port::kData, session->data_port(), RtpMidi(8, 0, kPeerSsrc, {0xF8}));
  ReadsData();
  // Packet 8 is waiting to be acknowledged, but the last feedback went out only half a second ago.
  session->tick(now + 500ms, sink);
  EXPECT_TRUE(peer.Next(Port::kControl, 50ms).empty());
  session->tick(now + 1s, sink);
  EXPECT_EQ(peer.Next(Port::kControl), FeedbackBytes(kSessionSsrc, 8));
  // Two seconds have passed, but nothing came since packet 8, so there is nothing new to report.
  session->tick(now + 3s, sink);
  EXPECT_TRUE(peer.Next(Port::kControl, 50ms).empty());

  peer.Send(Port::kControl, session->control_port(), FeedbackBytes(kPeerSsrc, 0x1234));
  ReadsControl();
  EXPECT_EQ(OnlyParticipant().acknowledged, 0x1234);
}

TEST_F(SessionWireTest, EndsEitherWay) {
  PeerJoins();
  peer.Send(Port::kControl, session->control_port(), Exchange("BY", kToken, kPeerSsrc));
  ReadsControl();
  EXPECT_EQ(sink.events, (std::vector<std::string>{"joined Mac", "left Mac ended"}));
  EXPECT_TRUE(session->snapshot().participants.empty());
  // With the participant gone, its MIDI is dropped and the two events stay the only ones.
  peer.Send(Port::kData, session->data_port(), RtpMidi(1, 0, kPeerSsrc, {0x90, 0x3C, 0x64}));
  ReadsData();
  EXPECT_EQ(sink.events.size(), 2u);

  // The same peer may join again with the SSRC and token it used before.
  PeerJoins();
  session->end();
  EXPECT_EQ(peer.Next(Port::kControl), Exchange("BY", kToken, kSessionSsrc));
  EXPECT_TRUE(session->ended());
  // Nothing is answered once it has ended.
  peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  // The control port can still be read after end(): the invitation is taken in but gets neither OK
  // nor NO.
  ReadsControl();
  EXPECT_TRUE(peer.Next(Port::kControl, 50ms).empty());
  EXPECT_FALSE(session->invite(Address("127.0.0.1"), peer.control_port(), now));
}

TEST_F(SessionWireTest, RefusesWhatIsNotForIt) {
  const struct {
    std::string name;
    const char* peer_address;
    Port port;
    Bytes invitation;
  } kCases[] = {
      {"another protocol version", "127.0.0.1", Port::kControl,
       Exchange("IN", kToken, kPeerSsrc, "Mac", 3)},
      {"the data port before the control port", "127.0.0.1", Port::kData,
       Exchange("IN", kToken, kPeerSsrc, "Mac")},
      {"an address outside the allow list", "127.0.0.2", Port::kControl,
       Exchange("IN", kToken, kPeerSsrc, "Mac")},
      {"its own SSRC", "127.0.0.1", Port::kControl, Exchange("IN", kToken, kSessionSsrc, "Mac")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetworkSession::Options options = LoopbackOptions(kName);
    options.allow = Ipv4AllowList({{.address = INADDR_LOOPBACK, .prefix_length = 32}});
    // A new session for each case, so that no refusal can depend on the one before it.
    ASSERT_NO_FATAL_FAILURE(Open(std::move(options)));
    const LoopbackPeer stranger(c.peer_address);
    const bool on_control = c.port == Port::kControl;
    stranger.Send(c.port, on_control ? session->control_port() : session->data_port(),
                  c.invitation);
    Reads(on_control ? session->control_fd() : session->data_fd());
    // A refusal carries the inviter's token and the session's SSRC, but no name.
    EXPECT_EQ(stranger.Next(c.port), Exchange("NO", kToken, kSessionSsrc));
    EXPECT_TRUE(session->snapshot().participants.empty());
  }
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(SessionWireTest, HoldsSixteenParticipantsAtMostHalfWayOnesIncluded) {
  PeerJoins(1);
  // These fifteen share one address, port and token and differ only in SSRC, yet each takes a
  // place. With the participant that has joined they make sixteen, so number 17 is refused.
  for (std::uint32_t ssrc = 2; ssrc <= 16; ++ssrc) {
    peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, ssrc, "Mac"));
    ReadsControl();
    EXPECT_EQ(peer.Next(Port::kControl), Exchange("OK", kToken, kSessionSsrc, kName));
  }
  peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, 17, "Mac"));
  ReadsControl();
  EXPECT_EQ(peer.Next(Port::kControl), Exchange("NO", kToken, kSessionSsrc));

  // Those that never came to the data port are let go; the one that did stays.
  now += 10s;
  Ticks();
  peer.Send(Port::kControl, session->control_port(), Exchange("IN", kToken, 17, "Mac"));
  ReadsControl();
  EXPECT_EQ(peer.Next(Port::kControl), Exchange("OK", kToken, kSessionSsrc, kName));
  // Number 17 now holds a place but is itself half-way, so the snapshot still shows just the
  // first.
  EXPECT_EQ(OnlyParticipant().ssrc, 1u);
}

// From 11 to 14 two packets are missing, so the sink hears "lost Mac 2" and the message begun in
// 11 is never delivered. The closing segment in 14 is skipped, but the note after it is kept. The
// whole System Exclusive message in 15 shows that the next one starts afresh.
TEST_F(SessionWireTest, CountsAGapTellsItAndGivesUpTheSysexInProgress) {
  PeerJoins();
  const auto send = [&](std::uint16_t sequence, const Bytes& list) {
    peer.Send(Port::kData, session->data_port(), RtpMidi(sequence, 0, kPeerSsrc, list));
    ReadsData();
  };
  send(10, {0x90, 0x3C, 0x64});
  send(11, {0xF0, 0x01, 0x02, 0xF0});  // the first segment of a System Exclusive message
  send(14, {0xF7, 0x03, 0xF7, 0x00, 0x90, 0x40, 0x64});  // its last, after two lost
  send(13, {0x80, 0x3C, 0x00});                          // overtaken: dropped
  send(15, {0xF0, 0x05, 0xF7});
  // Modulo 65536 this is 16 behind 15, not 65520 ahead, so it must not be counted as a huge gap.
  send(0xFFFF, {0x90, 0x41, 0x64});  // older still
  EXPECT_EQ(sink.events, (std::vector<std::string>{"joined Mac", "midi Mac 90 3C 64", "lost Mac 2",
                                                   "midi Mac 90 40 64", "midi Mac F0 05 F7"}));
  const auto& participant = OnlyParticipant();
  // The two late packets, 13 and 0xFFFF, count as received although their MIDI was dropped, and
  // the late 13 does not lower the count of lost ones.
  EXPECT_EQ(participant.packets_received, 6u);
  EXPECT_EQ(participant.packets_lost, 2u);
}

TEST_F(SessionWireTest, SequenceNumbersWrapWithoutAGap) {
  PeerJoins();
  // 0xFFFF plus one is 0 in 16 bits, so these four are consecutive.
  for (const std::uint16_t sequence : std::vector<std::uint16_t>{0xFFFE, 0xFFFF, 0x0000, 0x0001}) {
    peer.Send(Port::kData, session->data_port(), RtpMidi(sequence, 0, kPeerSsrc, {0xF8}));
    ReadsData();
  }
  EXPECT_EQ(sink.midi.size(), 4u);
  EXPECT_EQ(OnlyParticipant().packets_lost, 0u);
}

// A sink that notes, for each message, the arrival the session gives it.
class ArrivalSink : public RecordingSink {
 public:
  // Keeps a reference to the optional, not to the session in it, so the fixture must outlive this
  // sink.
  explicit ArrivalSink(const std::optional<NetworkSession>& session) : session_(session) {}
  void on_midi(const SessionParticipant& from, std::span<const std::uint8_t> message) override {
    RecordingSink::on_midi(from, message);
    // The arrival has to be asked for inside the callback, because the session gives none once
    // on_readable has returned.
    arrivals.push_back(session_->arrival());
  }
  std::vector<std::optional<std::chrono::system_clock::time_point>> arrivals;

 private:
  const std::optional<NetworkSession>& session_;
};

TEST_F(SessionWireTest, StampsEachDatagramWithItsArrivalWhenAsked) {
  for (const bool stamps : {true, false}) {
    SCOPED_TRACE(stamps ? "with stamps" : "without");
    if (session->snapshot().participants.size() == 1) {
      session->end();  // the peer is told before it joins the next one
      // Takes the BY off the peer's control port, where PeerJoins() would otherwise find it in
      // place of the OK it expects.
      EXPECT_EQ(peer.Next(Port::kControl), Exchange("BY", kToken, kSessionSsrc));
    }
    NetworkSession::Options options = LoopbackOptions(kName);
    options.arrival_stamps = stamps;
    Open(std::move(options));
    ArrivalSink stamped(session);
    // The joining is read with the fixture's own sink, so `stamped` holds nothing but the notes
    // sent below.
    PeerJoins();
    // The system turns its arrival stamps on a moment after the first socket asks for
    // them, and until then stamps a datagram as it is read: a few notes may go by first.
    constexpr std::uint16_t kMostNotes = 50;
    // Declared outside the loop because the checks after it compare the last note's stamp with
    // these two times.
    std::chrono::system_clock::time_point sent;
    std::chrono::system_clock::time_point queued;
    for (std::uint16_t note = 1; note <= kMostNotes; ++note) {
      sent = std::chrono::system_clock::now();
      // The note number serves as the sequence number too, so the packets follow on without a gap
      // and there is one arrival for each.
      peer.Send(Port::kData, session->data_port(), RtpMidi(note, 0, kPeerSsrc, {0x90, 0x3C, 0x64}));
      ASSERT_TRUE(WaitReadable(session->data_fd(), 1000ms));
      // Queued by now, and read well after: the stamp is its arrival, not its reading.
      queued = std::chrono::system_clock::now();
      // Sets the two moments apart: a stamp taken at reading would lie about 20 ms past `queued`
      // and fail the check.
      std::this_thread::sleep_for(20ms);
      session->on_readable(session->data_fd(), now, stamped);
      ASSERT_EQ(stamped.arrivals.size(), note);
      EXPECT_FALSE(session->arrival()) << "only while a datagram is handled";
      // Without stamps one note is enough. With them, the loop goes on until a stamp is no later
      // than `queued`, or the notes run out and the checks below fail.
      if (!stamps || (stamped.arrivals.back() && *stamped.arrivals.back() <= queued)) {
        break;
      }
    }
    if (!stamps) {
      EXPECT_FALSE(stamped.arrivals.back());
      continue;
    }
    ASSERT_TRUE(stamped.arrivals.back());
    EXPECT_GE(*stamped.arrivals.back(), sent);
    EXPECT_LE(*stamped.arrivals.back(), queued);
  }
}

TEST_F(SessionWireTest, IgnoresWhatItCannotReadOrDoesNotExpect) {
  PeerJoins();
  const LoopbackPeer stranger;
  Bytes unterminated_name = Exchange("IN", kToken, 0x77, "Mac");
  unterminated_name.pop_back();
  Bytes long_list = RtpMidi(1, 0, kPeerSsrc, {0x90, 0x3C, 0x64});
  // Octet 12 is the first after the RTP header. 0x0F announces 15 octets of MIDI where three
  // follow.
  long_list[12] = 0x0F;  // LEN past the datagram
  Bytes rtp_version_1 = RtpMidi(1, 0, kPeerSsrc, {0x90, 0x3C, 0x64});
  // The version is in the top two bits: 0x40 is binary 01 000000, version 1.
  rtp_version_1[0] = 0x40;
  Bytes noise;
  // A fixed pattern rather than random bytes, so that a failure can be repeated.
  for (int i = 0; i < 1500; ++i) {
    noise.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
  const struct {
    std::string name;
    Port port;
    Bytes bytes;
  } kCases[] = {
      // Not understood
      {"empty", Port::kData, {}},
      {"one byte", Port::kControl, {0xFF}},
      {"an unknown command", Port::kControl, {0xFF, 0xFF, 'X', 'X', 0, 0, 0, 2, 0, 0, 0, 0}},
      {"a cut invitation", Port::kControl, {0xFF, 0xFF, 'I', 'N', 0, 0, 0, 2, 0x12}},
      {"a name without its end", Port::kControl, unterminated_name},
      {"a short clock synchronisation", Port::kData, {0xFF, 0xFF, 'C', 'K', 0x0A, 0x0B, 0x0C}},
      {"RTP of version 1", Port::kData, rtp_version_1},
      {"a MIDI list longer than its packet", Port::kData, long_list},
      {"noise", Port::kData, noise},
      {"MIDI on the control port", Port::kControl, RtpMidi(2, 0, kPeerSsrc, {0x90, 0x3C, 0x64})},
      // Not for us
      {"MIDI from a stranger", Port::kData, RtpMidi(1, 0, 0x77, {0x90, 0x3C, 0x64})},
      {"a clock synchronisation from a stranger", Port::kData, ClockSyncBytes(0x77, 0, 1)},
      {"receiver feedback from a stranger", Port::kControl, FeedbackBytes(0x77, 1)},
      {"an end from a stranger", Port::kControl, Exchange("BY", kToken, 0x77)},
      {"an acceptance of nothing we asked", Port::kControl, Exchange("OK", kToken, 0x77, "X")},
      {"a refusal of nothing we asked", Port::kData, Exchange("NO", kToken, 0x77)},
  };
  std::uint64_t ignored = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool on_control = c.port == Port::kControl;
    stranger.Send(c.port, on_control ? session->control_port() : session->data_port(), c.bytes);
    // Even the empty datagram makes the socket readable, so each case passes through on_readable.
    Reads(on_control ? session->control_fd() : session->data_fd());
    // Each case must raise the count by exactly one, and the stranger must get no answer, not even
    // the NO that a well-formed but unwelcome invitation gets.
    EXPECT_EQ(session->snapshot().datagrams_ignored, ++ignored);
    EXPECT_TRUE(stranger.Next(c.port, 10ms).empty());
  }
  // The participant is still there, and heard.
  peer.Send(Port::kData, session->data_port(), RtpMidi(3, 0, kPeerSsrc, {0x90, 0x3C, 0x64}));
  ReadsData();
  EXPECT_EQ(sink.events, (std::vector<std::string>{"joined Mac", "midi Mac 90 3C 64"}));
}

}  // namespace
}  // namespace quorvel::session_testing
