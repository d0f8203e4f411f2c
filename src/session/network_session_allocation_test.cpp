// Its own program: it counts what the session's owner thread allocates and locks while a
// participant's MIDI goes from the socket to the sink, and while MIDI is sent to it.

#include <gtest/gtest.h>

#include <vector>

#include "harness/thread_activity_count.hpp"
#include "session/network_session.hpp"
#include "session/session_test_support.hpp"

namespace quorvel::session_testing {
namespace {

using Port = LoopbackPeer::Port;

constexpr std::uint32_t kPeerSsrc = 0x0A0B0C0D;
constexpr std::uint32_t kToken = 0x12345678;

// Counts, allocating nothing itself.
class CountingSink : public SessionSink {
 public:
  void on_midi(const SessionParticipant& /*from*/,
               std::span<const std::uint8_t> /*message*/) override {
    ++messages;
  }
  void on_packets_lost(const SessionParticipant& /*from*/, std::uint64_t count) override {
    lost += count;
  }
  void on_left(const SessionParticipant& /*who*/, LeaveReason /*why*/) override {}

  int messages = 0;
  std::uint64_t lost = 0;
};

TEST(NetworkSessionAllocation, MidiToAndFromAParticipantAllocatesAndLocksNothing) {
  auto opened = NetworkSession::open(LoopbackOptions("keys on studio-a"));
  ASSERT_TRUE(opened) << opened.error().text;
  NetworkSession& session = *opened;
  CountingSink sink;
  const LoopbackPeer peer;
  const auto reads = [&](int fd) {
    ASSERT_TRUE(WaitReadable(fd, 1000ms));
    session.on_readable(fd, kStart, sink);
  };
  peer.Send(Port::kControl, session.control_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  reads(session.control_fd());
  peer.Send(Port::kData, session.data_port(), Exchange("IN", kToken, kPeerSsrc, "Mac"));
  reads(session.data_fd());
  ASSERT_EQ(session.snapshot().participants.size(), 1u);

  const std::vector<Bytes> packets = {
      RtpMidi(1, 0, kPeerSsrc, {0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64}),
      RtpMidi(2, 10, kPeerSsrc, {0xF0, 0x01, 0x02, 0xF0}),  // System Exclusive, in segments
      RtpMidi(3, 20, kPeerSsrc, {0xF7, 0x03, 0x04, 0xF0}),
      RtpMidi(4, 30, kPeerSsrc, {0xF7, 0x05, 0xF7, 0x00, 0x80, 0x3C, 0x00}),
      RtpMidi(5, 40, kPeerSsrc, {0xF0, 0x06, 0xF0}),
      RtpMidi(7, 50, kPeerSsrc, {0xF7, 0x07, 0xF7, 0x00, 0xF8}),  // a gap gave it up
  };
  long allocations = 0;
  long locks = 0;
  for (const Bytes& packet : packets) {
    peer.Send(Port::kData, session.data_port(), packet);
    ASSERT_TRUE(WaitReadable(session.data_fd(), 1000ms));
    const testing_support::ThreadActivityCount activity;
    session.on_readable(session.data_fd(), kStart, sink);
    allocations += activity.allocations();
    locks += activity.locks();
  }
  EXPECT_EQ(sink.messages, 5);  // two notes, one SysEx, a note-off, a clock
  EXPECT_EQ(sink.lost, 1u);

  Bytes sysex(2000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const Bytes note = {0x90, 0x3C, 0x64};
  for (const Bytes* message : std::vector<const Bytes*>{&note, &sysex, &note}) {
    const testing_support::ThreadActivityCount activity;
    const Status sent = session.send(*message, kStart);
    allocations += activity.allocations();
    locks += activity.locks();
    EXPECT_TRUE(sent);
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(locks, 0);
  // They went: a packet for each note, two for the System Exclusive message.
  for (int packet = 0; packet < 4; ++packet) {
    EXPECT_FALSE(peer.Next(Port::kData).empty()) << packet;
  }
}

}  // namespace
}  // namespace quorvel::session_testing
