/*
 * Feeds hand-picked sequence numbers and running drop counts to ReceiveLosses and checks the
 * totals, the streams followed and the exact warning lines. Time is simulated: now_ is read from
 * the clock once per test and then moved by hand, so intervals are exact and nothing sleeps. The
 * fixture's losses_ gathers state through a test, which makes the order of calls part of the case.
 */
#include "transport/receive_losses.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "transport/ipv4_address.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveLosses::Clock;

const Uuid kSender = new_uuid_v4();
const Uuid kRestarted = new_uuid_v4();
constexpr std::uint32_t kPort = 0x895A251D;
const sockaddr_in kSource = *ipv4_endpoint("10.0.0.2", 40000);

class ReceiveLossesTest : public testing::Test {
 protected:
  void Packets(const Uuid& sender, std::uint32_t device_hash,
               std::initializer_list<std::uint32_t> sequences) {
    for (const std::uint32_t sequence : sequences) {
      losses_.note_packet(sender, device_hash, sequence, losses_.port_name("midi_sync"), kSource,
                          now_);
    }
  }

  ReceiveLosses losses_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(ReceiveLossesTest, GapsAreCountedPerSenderAndPort) {
  // gaps is the number of absent packets: 7, 9, 12 lacks 8, then 10 and 11; 0xFFFFFFFF, 2 lacks 0
  // and 1. In 5, 6, 6, 4, 7 the second 6 and the 4 leave the expected number at 7, so the last
  // packet fits.
  const struct {
    const char* what;
    std::initializer_list<std::uint32_t> sequences;
    std::uint64_t gaps;
  } kCases[] = {
      {"in order", {0, 1, 2, 3}, 0},
      {"two missing", {0, 1, 4}, 2},
      {"two gaps", {7, 9, 12}, 1 + 2},
      {"first heard late: no gap before it", {1000, 1001}, 0},
      {"wrap-around", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0},
      {"a gap across the wrap", {0xFFFFFFFF, 2}, 2},
      {"duplicate and late packets", {5, 6, 6, 4, 7}, 0},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    // The rows share sender and port, so with one common object each row would be measured against
    // the last number of the row before.
    ReceiveLosses losses;
    for (const std::uint32_t sequence : row.sequences) {
      losses.note_packet(kSender, kPort, sequence, losses.port_name("midi_sync"), kSource, now_);
    }
    const auto counts = losses.counts();
    EXPECT_EQ(counts.sequence_gaps, row.gaps);
    ASSERT_EQ(counts.streams.size(), 1u);
    EXPECT_EQ(counts.streams[0].missing, row.gaps);
    EXPECT_EQ(counts.socket_drops, 0u);
  }
}

TEST_F(ReceiveLossesTest, NewSenderIdAndOtherPortEachStartTheirOwnSequence) {
  Packets(kSender, kPort, {0, 1, 2});
  Packets(kRestarted, kPort, {0, 1});  // the sender came back with a new transport
  Packets(kSender, kPort + 1, {50});   // the same sender's other port
  // Continues from the 2 of the first call, although two other streams were heard in between.
  Packets(kSender, kPort, {3});
  EXPECT_EQ(losses_.counts().sequence_gaps, 0u);
  EXPECT_EQ(losses_.counts().streams.size(), 3u);
  EXPECT_TRUE(losses_.take_due_warnings(now_).empty());
}

TEST_F(ReceiveLossesTest, SocketDropsAreTheDifferenceOfTheRunningCount) {
  // The steps are 0, 0, 5, 0 and 7, which make 12; a repeated count adds nothing.
  for (const std::uint32_t running : {0u, 0u, 5u, 5u, 12u}) {
    losses_.note_socket_drops(running, now_);
  }
  EXPECT_EQ(losses_.counts().socket_drops, 12u);
  losses_.note_socket_drops(3, now_);  // a new socket counts from 0
  EXPECT_EQ(losses_.counts().socket_drops, 15u);
  losses_.note_socket_drops(0xFFFFFFFF, now_);
  EXPECT_EQ(losses_.counts().socket_drops, std::uint64_t{15} + 0xFFFFFFFF - 3);
}

TEST_F(ReceiveLossesTest, OneWarningPerIntervalCarriesWhatWasLostMeanwhile) {
  Packets(kSender, kPort, {0, 3});
  losses_.note_socket_drops(4, now_);
  EXPECT_EQ(losses_.take_due_warnings(now_),
            (std::vector<std::string>{
                "The receive buffer overflowed: 4 incoming packets were dropped (4 in all); a "
                "larger net.core.rmem_max makes room for longer bursts",
                "2 MIDI packets for midi_sync from 10.0.0.2 were lost (2 in all)"}));
  EXPECT_TRUE(losses_.take_due_warnings(now_).empty()) << "nothing new";

  now_ += 1s;
  Packets(kSender, kPort, {5});
  Packets(kSender, kPort, {8});
  losses_.note_socket_drops(6, now_);
  EXPECT_TRUE(losses_.take_due_warnings(now_).empty()) << "too soon after the last line";
  EXPECT_TRUE(losses_.take_due_warnings(now_ + 3s).empty());
  // This is 5 s after the first lines, so a warning is due at exactly kWarningInterval. The 3 are
  // packet 4, missing before 5, and packets 6 and 7, missing before 8.
  EXPECT_EQ(losses_.take_due_warnings(now_ + 4s),
            (std::vector<std::string>{
                "The receive buffer overflowed: 2 incoming packets were dropped (6 in all); a "
                "larger net.core.rmem_max makes room for longer bursts",
                "3 MIDI packets for midi_sync from 10.0.0.2 were lost (5 in all)"}));
  EXPECT_EQ(losses_.counts().sequence_gaps, 5u);
}

TEST_F(ReceiveLossesTest, FollowsABoundedNumberOfStreamsAndKeepsTheTotal) {
  Packets(kSender, kPort, {0, 2});  // one lost, then many others heard later
  for (std::size_t i = 0; i < ReceiveLosses::kMaxStreams; ++i) {
    // Distinct times leave kSender the least recently heard, so the last newcomer, the 257th
    // stream, takes its place.
    now_ += 1ms;
    Packets(new_uuid_v4(), kPort, {0});
  }
  const auto counts = losses_.counts();
  EXPECT_EQ(counts.streams.size(), ReceiveLosses::kMaxStreams);
  EXPECT_EQ(counts.sequence_gaps, 1u) << "the total outlives the stream";
}

}  // namespace
}  // namespace quorvel
