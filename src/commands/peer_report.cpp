/*
 * Joins copied receive counts, steady senders, ping answers and discovery entries into the "show
 * peers" table. show_peers takes this engine's own streams out of the counts, gathers the copies
 * into one PeerSnapshot and logs the lines peer_report_lines makes from it. The rows are built and
 * sorted before the header is written, because the header's columns depend on whether some row has
 * steady timing. Ages are measured against the snapshot's own time, so a snapshot made by hand
 * gives the same ages each time.
 */
#include "commands/peer_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "app/quorvel_app.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/report_text.hpp"
#include "commands/status_reports.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNone = "\u2014";
// With the two-space indent of a row this fills the 22 characters of the HOST heading.
constexpr std::size_t kHostWidth = 20;
constexpr std::size_t kPortWidth = 15;
// The columns up to LAST HEARD take 82 characters with their spaces, and two more precede the
// round trip, which leaves 12 for it.
constexpr std::size_t kRuleWidth = 96;
constexpr std::size_t kSteadyWidth = 27;  // " LATENCY MARGIN LATE", as wide as their values

// One stream heard here, or one engine that only answered pings. An empty optional means "not
// known" and prints as a dash, while a count of zero prints as 0.
struct Row {
  std::string host;
  std::string address;
  std::string port;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::optional<Clock::time_point> last_heard;
  std::optional<std::uint64_t> rtt_us;
  std::optional<SteadySenders::Sender> steady;  // the sender plays on a steady port here
};

// A span of microseconds in milliseconds, as the steady columns show it.
std::string millis(std::int64_t us) {
  return fmt::format("{:.2f} ms", static_cast<double>(us) / 1000.0);
}

// Both ids must match: one engine can send to several ports, and what was learned for one port
// must not show on another's row.
std::optional<SteadySenders::Sender> steady_of(const PeerSnapshot& snapshot,
                                               const ReceiveLosses::Stream& stream) {
  for (const SteadySenders::Sender& sender : snapshot.steady) {
    if (sender.sender_id == stream.sender_id && sender.device_hash == stream.device_hash) {
      return sender;
    }
  }
  return std::nullopt;
}

std::string ago(Clock::time_point then, Clock::time_point now) {
  // The cast drops fractions, so ages round down: 90 s reads "1m ago" and 7199 s "1h ago". A time
  // slightly after now also reads "now".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (seconds < 1) {
    return "now";
  }
  if (seconds < 60) {
    return fmt::format("{}s ago", seconds);
  }
  if (seconds < 3600) {
    return fmt::format("{}m ago", seconds / 60);
  }
  return fmt::format("{}h ago", seconds / 3600);
}

std::string round_trip(std::uint64_t rtt_us) {
  // Whole milliseconds only, rounded down: 1500 shows as "1 ms", while 812 stays in microseconds.
  return rtt_us < 1000 ? fmt::format("{} \u00B5s", rtt_us) : fmt::format("{} ms", rtt_us / 1000);
}

// Discovery's name for an address wins over the one a ping answer gave; with neither, the row
// shows a dash.
std::string host_of(const PeerSnapshot& snapshot, const std::string& address) {
  for (const PeerDevice& peer : snapshot.announced) {
    if (peer.ip == address) {
      return peer.hostname;
    }
  }
  for (const PeerRoundTrips::Answer& answer : snapshot.answers) {
    if (answer.ip == address) {
      return answer.hostname;
    }
  }
  return std::string(kNone);
}

std::vector<Row> rows_of(const PeerSnapshot& snapshot) {
  std::vector<Row> rows;
  for (const ReceiveLosses::Stream& stream : snapshot.received.streams) {
    rows.push_back({.host = host_of(snapshot, stream.source_ip),
                    .address = stream.source_ip,
                    .port = stream.port,
                    .received = stream.received,
                    .lost = stream.missing,
                    .last_heard = stream.last_heard,
                    .rtt_us = std::nullopt,
                    .steady = steady_of(snapshot, stream)});
  }
  // An answer belongs to an address, not to a port, so each row with that address gets the same
  // round trip.
  for (const PeerRoundTrips::Answer& answer : snapshot.answers) {
    bool sent_midi = false;
    for (Row& row : rows) {
      if (row.address == answer.ip) {
        row.rtt_us = answer.rtt_us;
        // The later of the two times counts: a stream last heard 90 s ago whose engine answered a
        // ping half a second ago reads "now".
        row.last_heard = row.last_heard ? std::max(*row.last_heard, answer.when) : answer.when;
        sent_midi = true;
      }
    }
    if (!sent_midi) {  // an engine that answered pings but sent no MIDI here
      // A further answer from the same address finds this row in the loop above and updates it, so
      // no second row appears.
      rows.push_back({.host = host_of(snapshot, answer.ip),
                      .address = answer.ip,
                      .port = std::string(kNone),
                      .received = 0,
                      .lost = 0,
                      .last_heard = answer.when,
                      .rtt_us = answer.rtt_us,
                      .steady = std::nullopt});
    }
  }
  // Strings compare by unsigned bytes, so the dash of an unknown host sorts after names that start
  // with an ASCII character.
  std::sort(rows.begin(), rows.end(), [](const Row& left, const Row& right) {
    return std::tie(left.host, left.address, left.port) <
           std::tie(right.host, right.address, right.port);
  });
  return rows;
}

}  // namespace

std::vector<std::string> peer_report_lines(const PeerSnapshot& snapshot) {
  std::vector<std::string> lines;
  const std::vector<Row> rows = rows_of(snapshot);
  // The steady columns only where some port's timing is steady.
  const bool steady =
      std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.steady.has_value(); });
  const std::size_t rule = steady ? kRuleWidth + kSteadyWidth : kRuleWidth;
  lines.push_back(styled("Peers:", kCyan));
  lines.push_back(fmt::format(
      "{:<22} {:<15} {:<15} {:>9} {:>6} {:>10}{}  {}", "HOST", "ADDRESS", "PORT", "RECEIVED",
      "LOST", "LAST HEARD",
      steady ? fmt::format(" {:>10} {:>9} {:>5}", "LATENCY", "MARGIN", "LATE") : "", "RTT"));
  lines.push_back(reports::repeated("-", rule));
  for (const Row& row : rows) {
    // Padded before it is coloured, because a width given to fmt would count the escape codes too.
    const std::string lost = fmt::format("{:>6}", row.lost);
    std::string timing;
    if (steady && row.steady) {
      const std::string late = fmt::format("{:>5}", row.steady->late);
      timing = fmt::format(" {:>10} {:>9} {}", millis(row.steady->latency_us),
                           millis(row.steady->margin_us),
                           row.steady->late > 0 ? styled(late, kYellow) : late);
    } else if (steady) {
      // Fills the three columns for a row without steady timing, so that RTT stays aligned with
      // the rows that have it.
      timing = fmt::format(" {:>10} {:>9} {:>5}", kNone, kNone, kNone);
    }
    // Host, address and port can come from other machines, so printable_line replaces control
    // characters before they reach the terminal.
    lines.push_back(fmt::format(
        "  {} {} {} {:>9} {} {:>10}{}  {}",
        styled(port_col(printable_line(row.host), kHostWidth), kCyan),
        pad_right(printable_line(row.address), 15), port_col(printable_line(row.port), kPortWidth),
        row.received, row.lost > 0 ? styled(lost, kYellow) : lost,
        row.last_heard ? ago(*row.last_heard, snapshot.now) : std::string(kNone), timing,
        row.rtt_us ? round_trip(*row.rtt_us) : std::string(kNone)));
  }
  if (rows.empty()) {
    lines.push_back(styled("  No peers heard yet.", kYellow));
  }
  lines.push_back(reports::repeated("-", rule));
  lines.push_back(fmt::format("Kernel drops on this machine (receive buffer full): {}",
                              snapshot.received.socket_drops));
  lines.push_back("");
  return lines;
}

// The loss counts, steady senders and round trips must exist. Discovery may be absent; names then
// come from ping answers alone.
void show_peers(const QuorvelApp& app) {
  ReceiveLosses::Counts received = app.receive_losses->counts();
  // A port that loops back hears its own packets; this engine is no peer of its own.
  std::erase_if(received.streams, [&](const ReceiveLosses::Stream& stream) {
    return std::any_of(app.transports().begin(), app.transports().end(),
                       [&](const auto& transport) {
                         return transport.second->transport_id() == stream.sender_id;
                       });
  });
  // Braced initialisers run in order, so the time is read after the copies are taken.
  const PeerSnapshot snapshot{
      .received = std::move(received),
      .steady = app.steady_senders->senders(),
      .answers = app.peer_round_trips->answers(),
      .announced = app.discovery ? app.discovery->get_peers() : std::vector<PeerDevice>{},
      .now = Clock::now()};
  for (std::string& line : peer_report_lines(snapshot)) {
    reports::log_line(std::move(line));
  }
}

}  // namespace quorvel
