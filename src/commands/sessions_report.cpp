/*
 * Turns a list of open sessions into lines of console text and queues them one by one. Building
 * the lines is separate from printing them, so they can be checked without a console. For each
 * session the builder reads one snapshot of its state and sets out the participants first, then
 * the invitations, in columns of fixed width. Names are made printable, then fitted to their
 * column, and coloured last, so the colour sequences, which take no room on screen, are not part
 * of what is measured.
 */
#include "commands/sessions_report.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "app/quorvel_app.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/report_text.hpp"
#include "commands/status_reports.hpp"
#include "session/session_report.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kNone = "\u2014";
constexpr std::size_t kNameWidth = 20;
constexpr std::size_t kAddressWidth = 15;
constexpr std::size_t kPortsWidth = 11;  // "65534/65535"
constexpr std::size_t kLatencyWidth = 10;
constexpr std::size_t kReceivedWidth = 9;
constexpr std::size_t kLostWidth = 6;
// Two spaces of indent, the columns 20 + 15 + 11 + 10 + 9 + 6 and five single spaces between them
// make 78; a change to one width has to be carried over here.
constexpr std::size_t kRuleWidth = 78;  // as wide as a participant's row

std::string address_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string latency_text(std::chrono::microseconds latency) {
  const auto us = latency.count();
  // 999 gives "999 µs", 1000 gives "1.00 ms" and 2500 gives "2.50 ms".
  return us < 1000 ? fmt::format("{} \u00B5s", us)
                   : fmt::format("{:.2f} ms", static_cast<double>(us) / 1000.0);
}

std::string participant_row(const SessionSnapshot::Participant& participant) {
  // Padded before it is coloured, so a yellow count lines up with a plain one.
  const std::string lost = pad_left(std::to_string(participant.packets_lost), kLostWidth);
  return fmt::format(
      "  {} {} {} {} {} {}", styled(port_col(printable_line(participant.name), kNameWidth), kCyan),
      pad_right(address_text(participant.address), kAddressWidth),
      pad_right(fmt::format("{}/{}", participant.control_port, participant.data_port), kPortsWidth),
      pad_left(participant.latency ? latency_text(*participant.latency) : std::string(kNone),
               kLatencyWidth),
      pad_left(std::to_string(participant.packets_received), kReceivedWidth),
      participant.packets_lost > 0 ? styled(lost, kYellow) : lost);
}

std::string state_text(SessionSnapshot::Invitation::State state) {
  switch (state) {
    case SessionSnapshot::Invitation::State::kInviting:
      return styled("inviting", kYellow);
    case SessionSnapshot::Invitation::State::kRefused:
      return styled("refused", kRed);
    case SessionSnapshot::Invitation::State::kJoined:
      return styled("joined", kGreen);
  }
  // Reached only by a value outside the enumeration; without a default case the compiler can warn
  // when a new state is not handled.
  return std::string(kNone);
}

std::string invitation_row(const SessionSnapshot::Invitation& invitation) {
  // There is one port, not a pair, and the state starts where a participant's latency column does,
  // left-aligned and unpadded because nothing follows it.
  return fmt::format("  {} {} {} {}", styled(pad_right("invitation", kNameWidth), kGrey),
                     pad_right(address_text(invitation.address), kAddressWidth),
                     pad_right(std::to_string(invitation.control_port), kPortsWidth),
                     state_text(invitation.state));
}

void add_session(std::vector<std::string>& lines, const OpenSession& session) {
  // A session's data port is the one after its control port.
  lines.push_back(fmt::format("{}  {}  control {}, data {}",
                              styled(printable_line(session.name), kTeal), session.address,
                              session.control_port, session.control_port + 1));
  // One read serves both loops, so participants and invitations come from the same moment, and the
  // shared pointer keeps that snapshot alive if a newer one is published meanwhile.
  const std::shared_ptr<const SessionSnapshot> state = session.report->read();
  for (const SessionSnapshot::Participant& participant : state->participants) {
    lines.push_back(participant_row(participant));
  }
  if (state->participants.empty()) {
    lines.push_back(styled("  No participants yet.", kGrey));
  }
  for (const SessionSnapshot::Invitation& invitation : state->invitations) {
    lines.push_back(invitation_row(invitation));
  }
}

}  // namespace

std::vector<std::string> sessions_report_lines(std::span<const OpenSession> sessions) {
  std::vector<std::string> lines;
  lines.push_back(styled("Sessions:", kCyan));
  // The two extra characters stand for the indent of the rows below.
  lines.push_back(fmt::format("{} {} {} {} {} {}", pad_right("PARTICIPANT", kNameWidth + 2),
                              pad_right("ADDRESS", kAddressWidth), pad_right("PORTS", kPortsWidth),
                              pad_left("LATENCY", kLatencyWidth),
                              pad_left("RECEIVED", kReceivedWidth), pad_left("LOST", kLostWidth)));
  lines.push_back(reports::repeated("-", kRuleWidth));
  for (const OpenSession& session : sessions) {
    add_session(lines, session);
  }
  if (sessions.empty()) {
    lines.push_back(styled("  No sessions offered (session = on in a port's section).", kYellow));
  }
  lines.push_back(reports::repeated("-", kRuleWidth));
  lines.push_back("");
  return lines;
}

void show_sessions(const QuorvelApp& app) {
  for (std::string& line : sessions_report_lines(app.ports().sessions())) {
    reports::log_line(std::move(line));
  }
}

}  // namespace quorvel
