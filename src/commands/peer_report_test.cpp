// The peer list from a snapshot made by hand: which rows it has, how names from other
// machines are shown, and where the counts go.

#include "commands/peer_report.hpp"

#include <gtest/gtest.h>

#include "console_log/console_log.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drops the colour codes, so the tests compare plain text and column positions.
std::vector<std::string> Bare(const std::vector<std::string>& lines) {
  std::vector<std::string> bare;
  bare.reserve(lines.size());
  for (const std::string& line : lines) {
    bare.push_back(strip_ansi(line));
  }
  return bare;
}

// The sender id and device hash keep their defaults; a test about steady timing must set them
// itself, since steady_of matches on both.
ReceiveLosses::Stream Heard(std::string port, std::string ip, std::uint64_t received,
                            std::uint64_t missing, Clock::time_point last_heard) {
  ReceiveLosses::Stream stream;
  stream.port = std::move(port);
  stream.source_ip = std::move(ip);
  stream.received = received;
  stream.missing = missing;
  stream.last_heard = last_heard;
  return stream;
}

// Covers the join of the three sources: two ports of one engine, an engine that only answers
// pings, and one that nothing names.
TEST(PeerReportTest, OneRowPerEngineAndPortWithItsCountsAndTheMachinesDropsBelow) {
  const Clock::time_point now = Clock::now();
  PeerSnapshot snapshot;
  snapshot.now = now;
  snapshot.received.socket_drops = 17;
  snapshot.received.streams = {
      Heard("keys", "10.77.0.2", 120, 4, now - 3s), Heard("drums", "10.77.0.2", 5, 0, now - 90s),
      Heard("keys", "10.77.0.9", 1, 0, now - 2h),  // nobody knows its name
  };
  // The first answer fills the round trip of both rows of 10.77.0.2. The second has a name with an
  // escape character and a line break, each expected as one replacement character, and 1500 µs
  // that round down to "1 ms".
  snapshot.answers = {
      {"stage-left", "10.77.0.2", 812, now - 500ms},
      {"rack\x1b[2J\n", "10.77.0.3", 1500, now - 10s},  // answers pings, sends no MIDI
  };
  snapshot.announced = {{"stage-left", "10.77.0.2", "keys", "tx", 47910}};

  // clang-format off
  const std::vector<std::string> expected = {
      "Peers:",
      "HOST                   ADDRESS         PORT             RECEIVED   LOST LAST HEARD  RTT",
      std::string(96, '-'),
      "  rack\uFFFD[2J\uFFFD            10.77.0.3       \u2014                       0      0    10s ago  1 ms",
      "  stage-left           10.77.0.2       drums                   5      0        now  812 \u00B5s",
      "  stage-left           10.77.0.2       keys                  120      4        now  812 \u00B5s",
      "  \u2014                    10.77.0.9       keys                    1      0     2h ago  \u2014",
      std::string(96, '-'),
      "Kernel drops on this machine (receive buffer full): 17",
      "",
  };
  // clang-format on
  EXPECT_EQ(Bare(peer_report_lines(snapshot)), expected);
}

// A sender on a steady port shows what was learned for it; the others a dash.
TEST(PeerReportTest, SendersOfSteadyPortsShowTheirLatencyMarginAndLateCount) {
  const Clock::time_point now = Clock::now();
  const Uuid drummer = new_uuid_v4();
  const Uuid player = new_uuid_v4();
  PeerSnapshot snapshot;
  snapshot.now = now;
  snapshot.received.streams = {Heard("drums", "10.77.0.2", 500, 0, now),
                               Heard("keys", "10.77.0.3", 20, 0, now)};
  // The hashes differ between the two streams, so that a match on the sender id alone would be
  // noticed below.
  snapshot.received.streams[0].sender_id = drummer;
  snapshot.received.streams[0].device_hash = 1;
  snapshot.received.streams[1].sender_id = player;
  snapshot.received.streams[1].device_hash = 2;
  // The drummer's latency prints as "-1234.57 ms", eleven characters in a column of ten, so its
  // row runs one character wider than the other. The player's entry has hash 1 while its stream
  // has hash 2, so that row must show dashes. One matching sender is enough to bring the three
  // columns and widen the rules from 96 to 123.
  snapshot.steady = {{.sender_id = drummer,
                      .device_hash = 1,
                      .latency_us = -1'234'567,  // its clock runs ahead of ours
                      .margin_us = 5'912,
                      .played = 500,
                      .late = 3},
                     {.sender_id = player, .device_hash = 1}};  // another port of it

  // clang-format off
  const std::vector<std::string> expected = {
      "Peers:",
      "HOST                   ADDRESS         PORT             RECEIVED   LOST LAST HEARD    LATENCY    MARGIN  LATE  RTT",
      std::string(123, '-'),
      "  —                    10.77.0.2       drums                 500      0        now -1234.57 ms   5.91 ms     3  —",
      "  —                    10.77.0.3       keys                   20      0        now          —         —     —  —",
      std::string(123, '-'),
      "Kernel drops on this machine (receive buffer full): 0",
      "",
  };
  // clang-format on
  EXPECT_EQ(Bare(peer_report_lines(snapshot)), expected);
}

// Without rows the report keeps its frame: title, headings, rule, the message, rule, the drop
// count and an empty line make seven.
TEST(PeerReportTest, SaysSoWhenNothingWasHeard) {
  PeerSnapshot snapshot;
  snapshot.now = Clock::now();
  const std::vector<std::string> lines = Bare(peer_report_lines(snapshot));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "  No peers heard yet.");
  EXPECT_EQ(lines[5], "Kernel drops on this machine (receive buffer full): 0");
}

}  // namespace
}  // namespace quorvel
