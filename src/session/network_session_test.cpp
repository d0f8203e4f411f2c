// NetworkSessions talking to each other through the protocol over real UDP sockets on the
// loopback interface, on fake clocks: joining, MIDI and long System Exclusive both ways,
// clock synchronisation, receiver feedback, the end from either side, the time-out of a
// silent participant, the bound on participants, the allow list, the choice of ports and
// the report read from another thread.

#include "session/network_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_test_support.hpp"

namespace quorvel::session_testing {
namespace {

using State = SessionSnapshot::Invitation::State;

// A session and what its sink was told.
struct Member {
  // A fatal assertion cannot be used in a constructor, so a failed open() is recorded here and
  // leaves the session empty. Code that uses the member either checks for that first, as Pump()
  // does, or relies on the open having worked.
  explicit Member(NetworkSession::Options options) {
    auto opened = NetworkSession::open(std::move(options));
    EXPECT_TRUE(opened) << opened.error().text;
    if (opened) {
      session.emplace(std::move(*opened));
    }
  }
  // Needs an open session: the optional is dereferenced unchecked.
  SessionSnapshot Snapshot() const { return session->snapshot(); }
  std::size_t Participants() const { return Snapshot().participants.size(); }

  // Optional so that it can be filled after construction. NetworkSession can be moved into place
  // but not assigned, hence emplace() in the constructor.
  std::optional<NetworkSession> session;
  RecordingSink sink;
};

// Drives sessions as their owners' poll loops would, on one fake clock that moves on by
// `step` each turn, until `done` holds or two seconds of real time have passed.
bool Pump(const std::vector<Member*>& members, Clock::time_point& now,
          const std::function<bool()>& done, Clock::duration step = Clock::duration::zero()) {
  // The limit is on real time because the fake clock stands still when `step` is zero and could
  // never end the loop.
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    // Two entries for each open session, control port then data port, in the order of `members`.
    // The loop below relies on that order.
    std::vector<pollfd> ready;
    for (const Member* member : members) {
      if (member->session) {
        ready.push_back({.fd = member->session->control_fd(), .events = POLLIN, .revents = 0});
        ready.push_back({.fd = member->session->data_fd(), .events = POLLIN, .revents = 0});
      }
    }
    ::poll(ready.data(), ready.size(), 2);
    // Runs over `ready` in step with the loop that filled it. Both loops pass over members without
    // a session, so the entries stay matched to their owners.
    std::size_t next = 0;
    for (Member* member : members) {
      if (!member->session) {
        continue;
      }
      for (int port = 0; port < 2; ++port, ++next) {
        if ((ready[next].revents & POLLIN) != 0) {
          member->session->on_readable(ready[next].fd, now, member->sink);
        }
      }
      // Ticks come after the reads, on every turn, whether or not a datagram came. A BY or any
      // other sign of life already waiting is thus taken before the silence time-out is judged at
      // the same `now`.
      member->session->tick(now, member->sink);
    }
    // Moves only after every member has had its turn, so all of them see one time within a turn.
    // `now` belongs to the caller, whose clock stays where the loop left it.
    now += step;
  }
  return true;
}

// Two fresh sessions for each test, sharing the one fake clock `now`. Time passes only when a test
// adds to it or gives a pump a step.
class SessionPairTest : public ::testing::Test {
 protected:
  // a invites b.
  void Join() {
    // Either may be empty if its ports could not be bound.
    ASSERT_TRUE(a.session && b.session);
    ASSERT_TRUE(a.session->invite(Address("127.0.0.1"), b.session->control_port(), now));
    // Waits for both sinks, since the sides do not join in the same instant: b has joined once it
    // accepts the data port invitation, a only when that acceptance reaches it.
    ASSERT_TRUE(Pump({&a, &b}, now, [&] {
      return a.sink.Heard("joined keys on studio-b") && b.sink.Heard("joined keys on studio-a");
    }));
  }
  bool PumpBoth(const std::function<bool()>& done, Clock::duration step = {}) {
    return Pump({&a, &b}, now, done, step);
  }

  Member a{LoopbackOptions("keys on studio-a")};
  Member b{LoopbackOptions("keys on studio-b")};
  Clock::time_point now = kStart;
};

TEST_F(SessionPairTest, JoinsAndCarriesNotesAndLongSysexBothWays) {
  Join();
  const auto a_sees = a.Snapshot().participants;
  const auto b_sees = b.Snapshot().participants;
  ASSERT_EQ(a_sees.size(), 1u);
  ASSERT_EQ(b_sees.size(), 1u);
  EXPECT_EQ(a_sees[0].name, "keys on studio-b");
  EXPECT_EQ(a_sees[0].control_port, b.session->control_port());
  EXPECT_EQ(a_sees[0].data_port, b.session->data_port());
  EXPECT_EQ(a_sees[0].ssrc, b.session->ssrc());
  // True only on the side whose own invitation led to the membership, so b's view of a has it
  // false.
  EXPECT_TRUE(a_sees[0].invited);
  EXPECT_EQ(b_sees[0].name, "keys on studio-a");
  EXPECT_EQ(b_sees[0].control_port, a.session->control_port());
  EXPECT_FALSE(b_sees[0].invited);

  ASSERT_TRUE(a.session->send(Bytes{0x90, 0x3C, 0x64}, now));
  ASSERT_TRUE(b.session->send(Bytes{0xB0, 0x40, 0x7F}, now));
  Bytes sysex = {0xF0, 0x7D};
  // Adds 1997 data bytes to the two already there; the closing F7 makes 2000. The modulo keeps
  // each below 0x80, as a byte with the high bit set would be a status byte inside the message.
  for (int i = 0; sysex.size() < 1999; ++i) {
    sysex.push_back(static_cast<std::uint8_t>(i % 128));
  }
  sysex.push_back(0xF7);
  ASSERT_EQ(sysex.size(), 2000u);
  ASSERT_TRUE(a.session->send(sysex, now));
  ASSERT_TRUE(b.session->send(sysex, now));
  ASSERT_TRUE(PumpBoth([&] { return a.sink.midi.size() == 2 && b.sink.midi.size() == 2; }));
  // The whole list is compared, so an extra loss or leave, or a message out of order, fails the
  // test too.
  EXPECT_EQ(b.sink.events,
            (std::vector<std::string>{"joined keys on studio-a", "midi keys on studio-a 90 3C 64",
                                      "midi keys on studio-a 2000 bytes"}));
  EXPECT_EQ(a.sink.events,
            (std::vector<std::string>{"joined keys on studio-b", "midi keys on studio-b B0 40 7F",
                                      "midi keys on studio-b 2000 bytes"}));
  EXPECT_EQ(a.sink.midi[1], sysex);
  EXPECT_EQ(b.sink.midi[1], sysex);
  // The System Exclusive message went whole, in one packet larger than the others.
  EXPECT_EQ(b.Snapshot().participants[0].packets_received, 2u);
  EXPECT_EQ(b.Snapshot().participants[0].packets_lost, 0u);

  // Beyond what one list holds, it goes in segments.
  Bytes longer = {0xF0, 0x7D};
  // Pads with 0x11 up to 6000 bytes; the last one is then overwritten with the closing F7.
  longer.resize(6000, 0x11);
  longer.back() = 0xF7;
  ASSERT_TRUE(a.session->send(longer, now));
  ASSERT_TRUE(PumpBoth([&] { return b.sink.midi.size() == 3; }));
  EXPECT_EQ(b.sink.midi[2], longer);
  // Two packets came before. Four of at most 1400 bytes hold no more than 5600, so 6000 bytes need
  // at least five; headers may make it more.
  EXPECT_GE(b.Snapshot().participants[0].packets_received, 2u + 5u);
}

TEST_F(SessionPairTest, LeavesOutThePlayerOfAMessageWithoutAGapInItsStream) {
  Member c{LoopbackOptions("keys on studio-c")};
  Join();
  ASSERT_TRUE(a.session->invite(Address("127.0.0.1"), c.session->control_port(), now));
  ASSERT_TRUE(Pump({&a, &b, &c}, now, [&] {
    return c.sink.Heard("joined keys on studio-a") && a.Participants() == 2;
  }));
  const auto participants = a.Snapshot().participants;
  ASSERT_EQ(participants.size(), 2u);
  // Looked up by name, so that the test does not depend on the order in which the snapshot lists
  // participants.
  const std::uint64_t b_id =
      participants[0].name == "keys on studio-b" ? participants[0].id : participants[1].id;

  // Only c is to hear this one; the next message goes to both, which shows that b still follows
  // the stream.
  ASSERT_TRUE(a.session->send(Bytes{0x90, 0x3C, 0x64}, now, b_id));
  ASSERT_TRUE(a.session->send(Bytes{0x80, 0x3C, 0x00}, now));
  ASSERT_TRUE(
      Pump({&a, &b, &c}, now, [&] { return c.sink.midi.size() == 2 && !b.sink.midi.empty(); }));
  EXPECT_EQ(b.sink.midi, (std::vector<Bytes>{{0x80, 0x3C, 0x00}}));
  EXPECT_EQ(c.sink.midi, (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}));
  // b had the packet it was left out of, empty.
  EXPECT_EQ(b.Snapshot().participants[0].packets_received, 2u);
  EXPECT_EQ(b.Snapshot().participants[0].packets_lost, 0u);
  for (const std::string& event : b.sink.events) {
    EXPECT_FALSE(event.starts_with("lost")) << event;
  }
}

// Needs a clock that moves during the exchange. With the step at zero every stamp would be equal
// and the latency nil; stamps two turns apart give a round trip of 2 ms and a latency of 1 ms.
TEST_F(SessionPairTest, ClockSynchronisationGivesBothSidesOneLatency) {
  Join();
  // Each turn of the loop takes a millisecond of the fake clock.
  ASSERT_TRUE(PumpBoth(
      [&] { return a.Snapshot().participants[0].latency && b.Snapshot().participants[0].latency; },
      1ms));
  const auto latency = *a.Snapshot().participants[0].latency;
  EXPECT_EQ(*b.Snapshot().participants[0].latency, latency);
  EXPECT_GT(latency, 0us);
  EXPECT_LT(latency, 1s);
}

TEST_F(SessionPairTest, ReceiverFeedbackAcknowledgesWhatArrived) {
  Join();
  ASSERT_TRUE(a.session->send(Bytes{0x90, 0x3C, 0x64}, now));
  ASSERT_TRUE(PumpBoth([&] { return a.Snapshot().participants[0].acknowledged.has_value(); }));
  // Only the distance from this number is tested, not the number the stream starts at.
  const std::uint16_t first = *a.Snapshot().participants[0].acknowledged;
  ASSERT_TRUE(a.session->send(Bytes{0x80, 0x3C, 0x00}, now));
  ASSERT_TRUE(a.session->send(Bytes{0x90, 0x3E, 0x64}, now));
  now += 1s;  // the next feedback is due
  ASSERT_TRUE(PumpBoth([&] { return a.Snapshot().participants[0].acknowledged != first; }));
  // One feedback message covers both packets, as it carries just the last number received. The
  // cast keeps the sum in 16 bits, where sequence numbers wrap: 65535 + 2 gives 1.
  EXPECT_EQ(a.Snapshot().participants[0].acknowledged, static_cast<std::uint16_t>(first + 2));
}

// The two invitations cross, yet each must end as joined while both sides hold a single
// participant for the other.
TEST_F(SessionPairTest, TwoSessionsInvitingEachOtherShareOneMembership) {
  ASSERT_TRUE(a.session->invite(Address("127.0.0.1"), b.session->control_port(), now));
  ASSERT_TRUE(b.session->invite(Address("127.0.0.1"), a.session->control_port(), now));
  ASSERT_TRUE(PumpBoth([&] {
    return a.Snapshot().invitations.at(0).state == State::kJoined &&
           b.Snapshot().invitations.at(0).state == State::kJoined;
  }));
  EXPECT_EQ(a.Participants(), 1u);
  EXPECT_EQ(b.Participants(), 1u);
  ASSERT_TRUE(a.session->send(Bytes{0x90, 0x3C, 0x64}, now));
  ASSERT_TRUE(PumpBoth([&] { return b.sink.midi.size() == 1; }));
  // Both lead a clock synchronisation, and both answer.
  ASSERT_TRUE(PumpBoth(
      [&] { return a.Snapshot().participants[0].latency && b.Snapshot().participants[0].latency; },
      1ms));
}

TEST_F(SessionPairTest, EitherSideEndsAndTheOtherIsTold) {
  for (const bool inviter_ends : {true, false}) {
    SCOPED_TRACE(inviter_ends ? "the inviter ends" : "the invited ends");
    // New sessions for each round, since an ended one cannot be used again. The fixture's own pair
    // takes no part.
    Member a_side{LoopbackOptions("keys on studio-a")};
    Member b_side{LoopbackOptions("keys on studio-b")};
    ASSERT_TRUE(a_side.session->invite(Address("127.0.0.1"), b_side.session->control_port(), now));
    ASSERT_TRUE(Pump({&a_side, &b_side}, now,
                     [&] { return a_side.Participants() == 1 && b_side.Participants() == 1; }));
    Member& ending = inviter_ends ? a_side : b_side;
    Member& told = inviter_ends ? b_side : a_side;
    const std::string left = "left " + ending.session->name() + " ended";
    ending.session->end();
    // Holds without a pump: end() empties the session itself and waits for no answer.
    EXPECT_EQ(ending.Participants(), 0u);
    ASSERT_TRUE(Pump({&a_side, &b_side}, now, [&] { return told.sink.Heard(left); }));
    EXPECT_EQ(told.Participants(), 0u);
    // The side that ended tells its own sink nothing.
    EXPECT_EQ(ending.sink.events.size(), 1u);
  }
}

TEST_F(SessionPairTest, DropsASilentParticipantAndIsInvitedAgain) {
  Join();
  // Only b's clock runs on; a says nothing.
  b.session->tick(now + 59s, b.sink);
  // One second short of the 60 second silence time-out.
  EXPECT_EQ(b.Participants(), 1u);
  now += 60s;
  // Ticked directly rather than pumped, so that b reads nothing from a that would count as a sign
  // of life.
  b.session->tick(now, b.sink);
  EXPECT_TRUE(b.sink.Heard("left keys on studio-a timed out"));
  EXPECT_EQ(b.Participants(), 0u);
  // a hears that it was dropped, and invites b again five seconds later.
  ASSERT_TRUE(PumpBoth([&] { return a.sink.Heard("left keys on studio-b ended"); }));
  now += 5s;
  ASSERT_TRUE(PumpBoth([&] { return a.Participants() == 1 && b.Participants() == 1; }));
}

TEST_F(SessionPairTest, TakesSixteenParticipantsAndRefusesTheSeventeenth) {
  // Held by pointer because `everyone` keeps their addresses, which must not change as this vector
  // grows.
  std::vector<std::unique_ptr<Member>> inviters;
  std::vector<Member*> everyone = {&b};
  for (int i = 0; i < 17; ++i) {
    inviters.push_back(std::make_unique<Member>(LoopbackOptions("pad " + std::to_string(i))));
    everyone.push_back(inviters.back().get());
  }
  // One at a time, so that the last to ask is the one refused.
  for (auto& inviter : inviters) {
    ASSERT_TRUE(inviter->session->invite(Address("127.0.0.1"), b.session->control_port(), now));
    ASSERT_TRUE(Pump(everyone, now, [&] {
      // Either answer ends the wait, as the same loop serves the sixteen that get in and the one
      // that does not.
      const auto state = inviter->Snapshot().invitations.at(0).state;
      return state == State::kJoined || state == State::kRefused;
    }));
  }
  EXPECT_EQ(b.Participants(), NetworkSession::kMaxParticipants);
  EXPECT_EQ(inviters.back()->Snapshot().invitations.at(0).state, State::kRefused);
  EXPECT_EQ(inviters.back()->Participants(), 0u);

  // One leaves: the seventeenth gets in when it asks again.
  inviters.front()->session->end();
  // b must have taken the BY and freed the slot before the clock reaches the retry, or the
  // seventeenth would be refused again.
  ASSERT_TRUE(Pump(everyone, now, [&] { return b.Participants() == 16 - 1; }));
  now += 5s;
  ASSERT_TRUE(Pump(everyone, now, [&] { return inviters.back()->Participants() == 1; }));
}

TEST_F(SessionPairTest, RefusesAnInviterOutsideItsAllowList) {
  NetworkSession::Options options = LoopbackOptions("keys on studio-b");
  options.allow = Ipv4AllowList({{.address = INADDR_LOOPBACK + 1, .prefix_length = 32}});
  Member guarded(std::move(options));
  Member allowed(LoopbackOptions("keys on studio-c", "127.0.0.2"));
  ASSERT_TRUE(a.session->invite(Address("127.0.0.1"), guarded.session->control_port(), now));
  ASSERT_TRUE(allowed.session->invite(Address("127.0.0.1"), guarded.session->control_port(), now));
  ASSERT_TRUE(Pump({&a, &guarded, &allowed}, now, [&] {
    return a.Snapshot().invitations.at(0).state == State::kRefused &&
           allowed.Snapshot().invitations.at(0).state == State::kJoined;
  }));
  const auto participants = guarded.Snapshot().participants;
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants[0].name, "keys on studio-c");
  // Asked again, refused again.
  now += 5s;
  // The state still reads kRefused from the first attempt. Seeing kInviting first proves that the
  // refusal awaited next is a new one.
  ASSERT_TRUE(Pump({&a, &guarded, &allowed}, now,
                   [&] { return a.Snapshot().invitations.at(0).state == State::kInviting; }));
  ASSERT_TRUE(Pump({&a, &guarded, &allowed}, now,
                   [&] { return a.Snapshot().invitations.at(0).state == State::kRefused; }));
  // A refused invitation never reaches the sink: nothing joined, so nothing left.
  EXPECT_TRUE(a.sink.events.empty());
}

TEST(NetworkSession, TakesTheFirstFreeEvenPairOfPortsFrom5004) {
  // Stays open while the second is opened, which forces that one on to another pair.
  auto first = NetworkSession::open(LoopbackOptions("first"));
  ASSERT_TRUE(first) << first.error().text;
  auto second = NetworkSession::open(LoopbackOptions("second"));
  ASSERT_TRUE(second) << second.error().text;
  for (const NetworkSession* session : {&*first, &*second}) {
    EXPECT_GE(session->control_port(), kFirstSessionPort);
    EXPECT_EQ(session->control_port() % 2, 0);
    EXPECT_EQ(session->data_port(), session->control_port() + 1);
  }
  EXPECT_NE(first->control_port(), second->control_port());

  // A port given is taken, or it is an error.
  NetworkSession::Options taken = LoopbackOptions("third");
  // The first session's data port is certainly in use, and a port asked for by number is not
  // swapped for a free one.
  taken.control_port = first->data_port();
  const auto third = NetworkSession::open(std::move(taken));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text,
            "cannot bind the session port 127.0.0.1:" + std::to_string(first->data_port()) +
                ": Address already in use");
}

TEST_F(SessionPairTest, ItsReportIsReadFromAnotherThread) {
  std::atomic<bool> seen{false};
  // Fetched before the thread starts; from then on the reader touches only the report, never the
  // session, which belongs to this thread.
  const std::shared_ptr<const SessionReport> report = b.session->report();
  std::thread reader([&] {
    // Bounded, so that join() below returns even when no report ever shows the participant.
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      const auto snapshot = report->read();
      seen = snapshot->participants.size() == 1 &&
             snapshot->participants[0].name == "keys on studio-a";
    }
  });
  Join();
  // Published at the report interval, on the owner's tick.
  const bool published = PumpBoth([&] { return seen.load(); }, 50ms);
  // The result is checked only after this: a fatal assertion returning earlier would destroy a
  // thread still joinable, which terminates the program.
  reader.join();
  EXPECT_TRUE(published);
}

}  // namespace
}  // namespace quorvel::session_testing
