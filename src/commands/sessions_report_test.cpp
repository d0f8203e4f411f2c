// The session list from snapshots made by hand: the rows of each session, how names and
// latencies are shown, the invitations and their states, and the list with no session.

#include "commands/sessions_report.hpp"

#include <gtest/gtest.h>

#include "commands/report_fixture.hpp"
#include "console_log/console_log.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::Cyan;
using testing_support::Green;
using testing_support::Grey;
using testing_support::Joined;
using testing_support::Offered;
using testing_support::Red;
using testing_support::Shown;
using testing_support::Teal;
using testing_support::Yellow;
using State = SessionSnapshot::Invitation::State;

// Removes the colour sequences, so one set of expected texts holds whether the run has colour on
// or off.
std::vector<std::string> Bare(const std::vector<std::string>& lines) {
  std::vector<std::string> bare;
  bare.reserve(lines.size());
  for (const std::string& line : lines) {
    bare.push_back(strip_ansi(line));
  }
  return bare;
}

// An address that does not parse is reported as a test failure by Ipv4, not passed on silently.
SessionSnapshot::Invitation Invited(const char* address, std::uint16_t port, State state) {
  return {.address = testing_support::Ipv4(address), .control_port = port, .state = state};
}

// The first heading fills 22 characters, the rows' indent of 2 plus the name column of 20, and a
// space separates it from the next.
const std::string kTitle =
    "PARTICIPANT            ADDRESS         PORTS          LATENCY  RECEIVED   LOST";

// Compares the whole report as plain text, so a shifted column, a missing row or a changed order
// fails here; colours have a test of their own.
TEST(SessionsReportTest, EachSessionWithItsParticipantsAndInvitations) {
  SessionSnapshot keys;
  // The names cover one that fits, two that are shortened to their first 15 characters, ".." and
  // last 3, and one whose control characters are replaced. The latencies lie on both sides of 1000
  // µs, and one is absent. Control port 65534 gives "65534/65535", which fills the ports column
  // exactly.
  keys.participants = {
      Joined("Anna's iPad", "10.77.0.31", 5004, 420us, 1200, 3),
      Joined("Studio Mac Pro (Control Room)", "10.77.0.32", 5006, 2500us, 98765),
      // Characters, not bytes, and no clock synchronisation yet.
      Joined("B\u00fchnenrechner-Fl\u00fcgel-2", "10.77.0.33", 5004, std::nullopt),
      Joined("rack\x1b[2J\n", "10.77.0.34", 65534, 999us, 7),
  };
  // The joined invitation has the same address and port as the first participant: the report lists
  // both and does not merge them.
  keys.invitations = {Invited("10.77.0.40", 5004, State::kInviting),
                      Invited("10.77.0.41", 5006, State::kRefused),
                      Invited("10.77.0.31", 5004, State::kJoined)};
  // The second session has an empty snapshot, which must give the line about no participants and
  // no invitation rows.
  const std::vector<OpenSession> sessions = {Offered("keys", 5004, std::move(keys)),
                                             Offered("drums", 5010, {})};

  // clang-format off
  const std::vector<std::string> expected = {
      "Sessions:",
      kTitle,
      std::string(78, '-'),
      "keys on studio-a  10.77.0.1  control 5004, data 5005",
      "  Anna's iPad          10.77.0.31      5004/5005       420 \u00B5s      1200      3",
      "  Studio Mac Pro ..om) 10.77.0.32      5006/5007      2.50 ms     98765      0",
      "  B\u00fchnenrechner-F..l-2 10.77.0.33      5004/5005            \u2014         0      0",
      "  rack\uFFFD[2J\uFFFD            10.77.0.34      65534/65535     999 \u00B5s         7      0",
      "  invitation           10.77.0.40      5004        inviting",
      "  invitation           10.77.0.41      5006        refused",
      "  invitation           10.77.0.31      5004        joined",
      "drums on studio-a  10.77.0.1  control 5010, data 5011",
      "  No participants yet.",
      std::string(78, '-'),
      "",
  };
  // clang-format on
  EXPECT_EQ(Bare(sessions_report_lines(sessions)), expected);
}

// What needs a look stands out: lost packets, and invitations not answered or refused.
TEST(SessionsReportTest, ColoursMarkTheSessionTheNamesLossesAndInvitationStates) {
  // The two participants differ in their losses, 2 and 0, so that only the first may have a
  // coloured count.
  SessionSnapshot keys;
  keys.participants = {Joined("tablet", "10.77.0.31", 5004, 1ms, 10, 2),
                       Joined("phone", "10.77.0.32", 5004, 1ms, 10, 0)};
  keys.invitations = {Invited("10.77.0.40", 5004, State::kInviting),
                      Invited("10.77.0.41", 5004, State::kRefused),
                      Invited("10.77.0.31", 5004, State::kJoined)};
  const std::vector<OpenSession> sessions = {Offered("keys", 5004, std::move(keys))};
  // The grey covers the padding up to 20 characters, while the indent and the space after the
  // column stay outside it.
  const std::string invitation = "  " + Grey("invitation" + std::string(10, ' ')) + " ";

  const std::vector<std::string> lines = sessions_report_lines(sessions);
  // Three heading lines, the session's line, two participants, three invitations, the closing rule
  // and the empty line make 11. The assertion stops the test here on a mismatch, since the checks
  // below index into the vector.
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines[0], Shown(Cyan("Sessions:")));
  EXPECT_EQ(lines[3], Shown(Teal("keys on studio-a") + "  10.77.0.1  control 5004, data 5005"));
  // The yellow takes in the count's padding to 6 characters. A latency of 1 ms is exactly 1000 µs,
  // the first value shown in milliseconds.
  EXPECT_EQ(lines[4],
            Shown("  " + Cyan("tablet" + std::string(14, ' ')) +
                  " 10.77.0.31      5004/5005      1.00 ms        10 " + Yellow("     2")));
  // With nothing lost the count has no colour sequence, yet keeps the same width.
  EXPECT_EQ(lines[5], Shown("  " + Cyan("phone" + std::string(15, ' ')) +
                            " 10.77.0.32      5004/5005      1.00 ms        10      0"));
  // Only the label and the state are coloured; the address and port between them stay plain.
  EXPECT_EQ(lines[6], Shown(invitation + "10.77.0.40      5004        " + Yellow("inviting")));
  EXPECT_EQ(lines[7], Shown(invitation + "10.77.0.41      5004        " + Red("refused")));
  EXPECT_EQ(lines[8], Shown(invitation + "10.77.0.31      5004        " + Green("joined")));
}

// An empty list still prints the headings and both rules, with the notice between them in place of
// the sessions.
TEST(SessionsReportTest, SaysSoWhenNoPortOffersASession) {
  EXPECT_EQ(Bare(sessions_report_lines({})),
            (std::vector<std::string>{
                "Sessions:",
                kTitle,
                std::string(78, '-'),
                "  No sessions offered (session = on in a port's section).",
                std::string(78, '-'),
                "",
            }));
}

}  // namespace
}  // namespace quorvel
