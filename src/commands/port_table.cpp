// The port table: one row per configured port with its live state, the peers and session
// participants that send and receive on it, and the ports that only peers announce.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/quorvel_app.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/report_text.hpp"
#include "commands/status_reports.hpp"
#include "midi_virtual/device_mode.hpp"
#include "network/network_info.hpp"
#include "network/port_status.hpp"
#include "session/session_report.hpp"

namespace quorvel {
namespace {

using reports::log_line;

// The six columns before FLOW take 69 characters and their separating spaces 6; FLOW's 25 complete
// the 100.
constexpr std::size_t kTableWidth = 100;
constexpr std::size_t kStatusWidth = 10;
// Together with the three dots this gives 15, the width of the IP ADDRESS column.
constexpr std::size_t kAddressBytesShown = 12;
constexpr std::string_view kDash = "\u2014";

// The status column's words.
constexpr std::string_view kStatusOk = "\u2705 ok";
// The port's MIDI device is not active, although the network check, where the port has one,
// passed.
constexpr std::string_view kStatusMidiError = "\u274C midi_error";
constexpr std::string_view kStatusError = "\u274C error";
constexpr std::string_view kStatusMissing = "\u26A0\uFE0F  missing ";

// A peer's mode is text from another machine: letter case does not matter, and an unknown word
// counts as neither sending nor receiving.
bool is_sending_mode(std::string_view mode) {
  const std::string upper = to_upper(mode);
  return upper == "BIDIR" || upper == "TX";
}

bool is_receiving_mode(std::string_view mode) {
  const std::string upper = to_upper(mode);
  return upper == "BIDIR" || upper == "RX";
}

// Any word other than "on" counts as off.
bool is_on(std::string_view setting) { return to_upper(setting) == "ON"; }

// A status word in its colour, followed by spaces up to the status width.
std::string status_column(std::string_view text, Style style) {
  // Measured on the bare text, since the colour codes added next take no room on the screen.
  const std::size_t length = char_count(text);
  std::string column = styled(text, style);
  // The lengths are unsigned, so subtracting without the comparison would wrap to a huge count for
  // a longer word. Such a word gets no padding and pushes the flow text to the right.
  column.append(length < kStatusWidth ? kStatusWidth - length : 0, ' ');
  return column;
}

// The address column's text: at most 15 bytes shown whole, a longer one cut after its
// first 12 bytes (on a character boundary) and marked with "...".
std::string address_text(std::string_view address) {
  if (address.size() < 16) {
    return std::string(address);
  }
  std::size_t cut = 0;
  while (cut < address.size()) {
    std::size_t next = cut;
    // next_code_point has to move next forward, or this loop would not end. If a two-byte
    // character starts at the twelfth byte, next becomes 13 and the cut stays at 11, so no
    // character is split.
    next_code_point(address, next);
    if (next > kAddressBytesShown) {
      break;
    }
    cut = next;
  }
  std::string text(address.substr(0, cut));
  text.append("...");
  return text;
}

// Which peers send and receive on one port, and this machine's part in it.
struct Flow {
  std::vector<std::string> senders;    // styled names
  std::vector<std::string> receivers;  // styled names
};

// A bidir peer appears in both lists. Each list keeps the order in which the peers were given.
Flow peer_flow(const std::vector<RemotePeer>& peers) {
  Flow flow;
  for (const RemotePeer& peer : peers) {
    if (is_sending_mode(peer.mode)) {
      flow.senders.push_back(styled(flow_peer_name(peer.hostname), kTeal));
    }
  }
  for (const RemotePeer& peer : peers) {
    if (is_receiving_mode(peer.mode)) {
      flow.receivers.push_back(styled(flow_peer_name(peer.hostname), kOrange));
    }
  }
  return flow;
}

// Expects at least one sender; an empty list would leave a bare arrow. flow_column checks this
// before it calls, and does the same for down_part.
std::string up_part(const Flow& flow) {
  return fmt::format("{} {}", styled("\u2191", kTeal), fmt::join(flow.senders, ", "));
}

std::string down_part(const Flow& flow) {
  return fmt::format("{} {}", styled("\u2193", kOrange), fmt::join(flow.receivers, ", "));
}

// The flow column, and the continuation line's down part when there are both.
struct FlowColumn {
  std::string text;
  std::optional<std::string> continuation;
};

// Senders take the row itself and push receivers to a second line; receivers alone stay on the
// row. The text for nobody is used as it comes, so the caller styles it.
FlowColumn flow_column(const Flow& flow, std::string_view nobody) {
  if (!flow.senders.empty()) {
    FlowColumn column{up_part(flow), std::nullopt};
    if (!flow.receivers.empty()) {
      column.continuation = down_part(flow);
    }
    return column;
  }
  if (!flow.receivers.empty()) {
    return {down_part(flow), std::nullopt};
  }
  return {std::string(nobody), std::nullopt};
}

void log_continuation(const FlowColumn& column) {
  if (column.continuation) {
    // The blank columns repeat the widths of a row, 75 characters with their spaces, so the second
    // arrow stands right under the first.
    log_line(fmt::format("{} {} {} {} {} {} {}", pad_right("", 16), pad_right("", 6),
                         pad_right("", 9), pad_right("", 12), pad_right("", 15), pad_right(" ", 11),
                         *column.continuation));
  }
}

using InterfaceResolver = std::function<NetworkInfo(std::string_view setting)>;

// Prints one table and is then done: active_ grows with each row and is not reset, so a second
// show() would count the ports twice. The application's configuration must be loaded, and the
// application must outlive the object.
class PortTable {
 public:
  PortTable(const QuorvelApp& app, InterfaceResolver resolve)
      : app_(app), resolve_(std::move(resolve)) {
    if (app.discovery) {
      // Styled once here because the same text goes into each port's flow. It stays empty without
      // discovery, and network_flow adds it only when discovery exists.
      own_name_ = styled(flow_peer_name(app.discovery->hostname()), reports::kBoldWhite);
    }
  }

  void show() {
    const std::string rule = styled(std::string(kTableWidth, '='), kGreen);
    log_line(styled("Active Quorvel Virtual Ports:", kTeal));
    log_line(rule);
    log_line(fmt::format("{:<16} {:<6} {:<9} {:<12} {:<15} {:<11} {:<25}", "PORT NAME", "MODE",
                         "LOOPBACK", "NETWORK", "IP ADDRESS", "STATUS", "FLOW"));
    log_line(rule);
    for (const auto& [name, port] : app_.config->ports) {
      if (port.is_local()) {
        show_local_port(name);
      } else {
        show_network_port(name, port);
      }
    }
    // These rows are not counted in the total, which covers configured ports only.
    show_remote_only_ports();
    log_line(rule);
    // Has to come after the rows, since showing them is what counts active_.
    log_line(styled(fmt::format("Total: {} Quorvel ports active (out of {} configured)", active_,
                                app_.config->ports.size()),
                    kGreen));
  }

 private:
  std::string device_status(const std::string& name) const {
    // The text is copied while the temporary from read() still exists, so the caller gets a string
    // of its own.
    return std::string(app_.midi_manager()->read()->get_device_status(name));
  }

  // A local port uses no network, so its state depends on the MIDI device alone and the mode,
  // loopback and address columns hold fixed text.
  void show_local_port(const std::string& name) {
    const bool working = device_status(name) == kDeviceActive;
    active_ += working ? 1 : 0;
    log_row(styled(pad_right(port_col(name, 15), 16), kTeal), "LOCAL", "on",
            styled(pad_right("local", 12), kYellow), styled(pad_right(kDash, 15), kYellow),
            working ? status_column(kStatusOk, kGreen) : status_column(kStatusMidiError, kRed),
            {styled("in-process loopback", kGrey), std::nullopt});
  }

  void show_network_port(const std::string& name, const MidiPortConfig& port) {
    const NetworkInfo resolved = resolve_(port.network);
    // The network is judged first, and the MIDI device is asked only if that passed. A port
    // therefore counts as active only when both work.
    const std::string_view health = get_port_status(port, resolved);
    std::string status;
    if (health == kPortStatusOk) {
      const bool working = device_status(name) == kDeviceActive;
      active_ += working ? 1 : 0;
      status = working ? status_column(kStatusOk, kGreen) : status_column(kStatusMidiError, kRed);
    } else if (health == kPortStatusError) {
      status = status_column(kStatusError, kRed);
    } else {
      // Takes in whatever get_port_status returns besides ok and error.
      status = status_column(kStatusMissing, kYellow);
    }
    // The name follows the colours of the flow column: orange for a port that only receives, teal
    // for the others, bidir included.
    const Style name_style = to_upper(port.mode) == "RX" ? kOrange : kTeal;
    log_row(styled(pad_right(port_col(name, 15), 16), name_style), port.mode,
            is_on(port.loopback) ? "on" : "off",
            styled(pad_right(port_col(resolved.interface, 11), 12), kYellow),
            styled(pad_right(address_text(resolved.ip), 15), kYellow), status,
            network_flow(name, port));
  }

  // Names appear in a fixed order: this machine, then peers, then session participants. If the
  // configured mode cannot be parsed, only the peers are listed.
  FlowColumn network_flow(const std::string& name, const MidiPortConfig& port) const {
    const Result<DeviceMode> mode = DeviceMode::from_str(port.mode);
    Flow flow;
    if (app_.discovery) {
      flow = peer_flow(app_.discovery->get_peers_for_device(name));
      if (mode) {
        const bool sends = *mode == DeviceMode::TX || *mode == DeviceMode::BIDIR;
        // A tx port with loopback on hears its own packets, so this machine is listed after both
        // arrows.
        const bool receives = *mode == DeviceMode::RX || *mode == DeviceMode::BIDIR ||
                              (*mode == DeviceMode::TX && is_on(port.loopback));
        if (sends) {
          // Put in front, because peer_flow has already filled the lists.
          flow.senders.insert(flow.senders.begin(), own_name_);
        }
        if (receives) {
          flow.receivers.insert(flow.receivers.begin(), own_name_);
        }
      }
    }
    if (mode) {
      add_participants(flow, name, *mode);
    }
    // Checked after the participants are added: with discovery off, a session's participants still
    // show, and only an empty flow says so.
    if (!app_.discovery && flow.senders.empty() && flow.receivers.empty()) {
      return {styled("discovery off", kGrey), std::nullopt};
    }
    return flow_column(flow, styled("no peers", kGrey));
  }

  // The participants of the port's session, after the peers. A participant plays into the
  // port like an application here and hears what they hear: on a tx port it only sends,
  // on an rx port it only receives (its MIDI stays on this machine), on bidir both.
  void add_participants(Flow& flow, const std::string& port_name, DeviceMode mode) const {
    for (const OpenSession& session : app_.ports().sessions()) {
      if (session.port_name != port_name) {
        continue;
      }
      // Held while its participants are read: the dispatcher may publish a newer one.
      const std::shared_ptr<const SessionSnapshot> state = session.report->read();
      for (const SessionSnapshot::Participant& participant : state->participants) {
        // Participants choose their own names, so control characters are replaced before the name
        // is shortened and coloured.
        const std::string shown = flow_peer_name(printable_line(participant.name));
        if (mode == DeviceMode::TX || mode == DeviceMode::BIDIR) {
          flow.senders.push_back(styled(shown, kTeal));
        }
        if (mode == DeviceMode::RX || mode == DeviceMode::BIDIR) {
          flow.receivers.push_back(styled(shown, kOrange));
        }
      }
    }
  }

  void show_remote_only_ports() const {
    if (!app_.discovery) {
      return;
    }
    // Handed to discovery so that ports already shown above are left out of its answer.
    std::set<std::string> configured;
    for (const auto& entry : app_.config->ports) {
      configured.insert(entry.first);
    }
    const std::vector<RemoteDevice> devices = app_.discovery->get_remote_only_devices(configured);
    if (devices.empty()) {
      // Leaves before the separator is printed, so the table does not end in two rules.
      return;
    }
    log_line(styled(reports::repeated("\u2500", kTableWidth), kGrey));
    for (const RemoteDevice& device : devices) {
      // The dash shows when no peer of the port has a mode that sends or receives.
      const FlowColumn flow = flow_column(peer_flow(device.peers), styled(kDash, kGrey));
      log_line(fmt::format("{} {} {} {} {} {} {}",
                           styled(pad_right(port_col(device.device, 15), 16), kGrey),
                           pad_right(kDash, 6), pad_right(kDash, 9), pad_right(kDash, 12),
                           pad_right(kDash, 15), pad_right(" ", 11), flow.text));
      log_continuation(flow);
    }
  }

  // "{name} {mode:<6} {loopback:<9} {network} {address} {status}{padding} {flow}"; the
  // status arrives with its padding.
  static void log_row(const std::string& name, std::string_view mode, std::string_view loopback,
                      const std::string& network, const std::string& address,
                      const std::string& status, const FlowColumn& flow) {
    // Only mode and loopback are padded here. The other columns already carry colour codes and
    // were padded by the callers, where the visible width was still known.
    log_line(fmt::format("{} {} {} {} {} {} {}", name, pad_right(mode, 6), pad_right(loopback, 9),
                         network, address, status, flow.text));
    log_continuation(flow);
  }

  const QuorvelApp& app_;
  const InterfaceResolver resolve_;
  std::string own_name_;  // styled; empty without discovery
  std::size_t active_ = 0;
};

}  // namespace

// Resolves each port's network setting through the application. PortTable reads the configuration
// without checking it, so a missing one has to be caught here.
void show_quorvel_ports(const QuorvelApp& app) {
  if (!app.config) {
    log_line(styled("No configuration loaded", kRed));
    return;
  }
  // The table is a temporary that lives until show() returns, so the references it and the lambda
  // hold stay valid.
  PortTable(app, [&app](std::string_view setting) {
    return app.resolve_interface(setting);
  }).show();
}

// Resolves the settings from the interface lines the caller passes instead of asking the
// application; the rest of the table is made the same way.
void show_quorvel_ports(const QuorvelApp& app, const std::vector<std::string>& interface_lines) {
  if (!app.config) {
    log_line(styled("No configuration loaded", kRed));
    return;
  }
  PortTable(app, [&interface_lines](std::string_view setting) {
    return NetworkInfo::resolve_from_lines(setting, interface_lines);
  }).show();
}

}  // namespace quorvel
