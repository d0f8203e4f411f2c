/*
 * Prints the header, configuration, interface and MIDI port reports, and supplies the text helpers
 * the port table shares. Interface facts come in as text lines, are split into name and address,
 * and leave as styled rows through one logging helper. The header and interface reports come in
 * pairs: the form without arguments gathers the facts from the system and passes them to the form
 * that prints, which can thus also run on given facts. The MIDI report asks the application's
 * manager for its device names and backend, then lists the endpoints.
 */
#include "commands/status_reports.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "app/quorvel_app.hpp"
#include "base/machine.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/report_text.hpp"
#include "console_log/console_log.hpp"
#include "midi_virtual/midi_system_name.hpp"
#include "midi_virtual/rtmidi_backend.hpp"
#include "network/ifconfig_parser.hpp"
#include "network/network_interfaces.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace reports {

// Splits at the first separator after the prefix: "Interface: eth0 - IP: no IP" gives "eth0" and
// "no IP". Both results are views into `line`, so the text behind it must outlive them.
std::optional<InterfaceLine> parse_interface_line(std::string_view line) {
  constexpr std::string_view kPrefix = "Interface: ";
  constexpr std::string_view kSeparator = " - IP: ";
  if (!line.starts_with(kPrefix)) {
    return std::nullopt;
  }
  line.remove_prefix(kPrefix.size());
  const std::size_t separator = line.find(kSeparator);
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  return InterfaceLine{line.substr(0, separator), line.substr(separator + kSeparator.size())};
}

// Needed for characters such as the box-drawing rule, which take several bytes and so cannot go
// through the string constructor that repeats a single char. A count of zero gives an empty
// string.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    text.append(piece);
  }
  return text;
}

void log_line(std::string text) { send_log(LogMessage::plain(std::move(text))); }

}  // namespace reports

namespace {

using reports::log_line;

#if defined(__APPLE__)
constexpr std::string_view kPlatformName = "macOS";
#elif defined(__linux__)
constexpr std::string_view kPlatformName = "Linux";
#else
constexpr std::string_view kPlatformName = "POSIX";
#endif

constexpr std::size_t kListRuleWidth = 55;

// The rows of an interface list; `active_only` leaves out those without an address.
void show_interface_list(std::string_view title, const std::vector<std::string>& interface_lines,
                         bool active_only) {
  log_line(styled(title, kCyan));
  log_line(fmt::format("{:<32} IP ADDRESS", "PORT NAME"));
  log_line(std::string(kListRuleWidth, '-'));
  for (const std::string& line : interface_lines) {
    const auto interface = reports::parse_interface_line(line);
    // A line of another form is dropped without a message, whichever list is being printed.
    if (!interface || (active_only && interface->address == kNoIpMarker)) {
      continue;
    }
    // The indent of 2 and the name's 30 make up the 32 of the header's first column.
    log_line(
        fmt::format("  {} {}", styled(port_col(interface->name, 30), kYellow), interface->address));
  }
  log_line("");
}

// "APP" for this program's own endpoints, "KSA" for everyone else's.
std::string_view transport_word(const std::string& endpoint_name,
                                const std::set<std::string>& own_device_names) {
  // The set must hold lower-case names, as show_midi_ports fills it, which makes this match ignore
  // case. The search for the program's name in the second test is case-sensitive.
  const bool own = own_device_names.contains(to_lower(endpoint_name)) ||
                   endpoint_name.find("Quorvel") != std::string::npos;
  return own ? "APP" : "KSA";
}

void show_endpoints(const std::vector<std::optional<std::string>>& names, std::string_view fallback,
                    Style style, std::string_view direction,
                    const std::set<std::string>& own_device_names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An endpoint without a name is called by its position, counted from zero across named and
    // unnamed ones: if the third source has no name it shows as "Source 2".
    const std::string name = names[i] ? *names[i] : fmt::format("{} {}", fallback, i);
    log_line(fmt::format("  {} {} {}", styled(port_col(name, 30), style),
                         pad_right(transport_word(name, own_device_names), 12),
                         styled(direction, style)));
  }
}

}  // namespace

// Fits a name to a column: a short one is padded, a long one keeps its start and its last three
// characters, so that names differing only in a final number stay distinct. At width 15,
// "SynthesizerKeyboard1" becomes "Synthesize..rd1".
std::string port_col(std::string_view name, std::size_t width) {
  const std::size_t length = char_count(name);
  if (length <= width) {
    return pad_right(name, width);
  }
  // The two dots and three final characters take 5. Below that width the head is empty, which
  // avoids an unsigned wrap, but the result is still 5 long.
  const std::size_t head = width >= 5 ? width - 5 : 0;
  const std::string_view start = take_chars(name, head);
  // The byte length of all but the last three characters is where the tail starts, so no
  // multi-byte character is split.
  const std::string_view end = name.substr(take_chars(name, length - 3).size());
  std::string text(start);
  text.append("..").append(end);
  return text;
}

// Allows 12 characters: "studio-laptop" has 13 and becomes "studio-la...". Unlike port_col it adds
// no padding, as peer names are joined into a list.
std::string flow_peer_name(std::string_view name) {
  if (char_count(name) <= 12) {
    return std::string(name);
  }
  std::string text(take_chars(name, 9));
  text.append("...");
  return text;
}

void print_header() {
  print_header({.midi_system = midi_system_name(probe_midi_system()),
                .host_name = machine_name(),
                .interface_lines = get_network_interfaces_info()});
}

void print_header(const HeaderFacts& facts) {
  log_line(styled("Quorvel - Advanced Virtual MIDI Network Router", kCyan));
  log_line(styled(fmt::format("version {} \u00B7 build {}", kVersion, kBuildNumber), kYellow));
  log_line(styled(
      fmt::format("Platform: {} \u00B7 MIDI through {}", kPlatformName, facts.midi_system), kGrey));
  log_line("");
  log_line(fmt::format("{} {}", styled("Host:", kGreen), styled(facts.host_name, kWhite)));
  for (const std::string& line : facts.interface_lines) {
    const auto interface = reports::parse_interface_line(line);
    if (!interface || interface->address == kNoIpMarker) {
      continue;
    }
    log_line(fmt::format("  {} {}", styled(fmt::format("{}:", interface->name), kYellow),
                         styled(interface->address, kWhite)));
  }
  log_line("");
}

// Prints nothing at all without a configuration, whereas show_quorvel_ports reports that case.
void show_config(const QuorvelApp& app) {
  if (!app.config) {
    return;
  }
  const Config& config = *app.config;
  log_line(styled("Loaded Configuration:", kCyan));
  log_line(std::string(20, '='));
  log_line(fmt::format("MIDI Ports: {}", config.ports.size()));
  log_line(fmt::format("Startup Commands: {}", config.startup_commands.size()));
  log_line("");
  log_line("Startup Commands:");
  for (const std::string& command : config.startup_commands) {
    log_line(fmt::format("  {}", command));
  }
  log_line("");
}

void show_midi_ports(const QuorvelApp& app) {
  log_line(styled("MIDI Ports:", kCyan));
  log_line(fmt::format("{:<32} {:<12} DIRECTION", "PORT NAME", "TRANSPORT"));
  log_line(std::string(kListRuleWidth, '-'));

  std::set<std::string> own_device_names;
  std::shared_ptr<MidiBackend> backend;
  {
    // The manager's read access lasts only for this block, long enough to copy the names and take
    // a share of the backend. The endpoints are listed after it is released, and the shared
    // pointer keeps the backend alive until then.
    const auto manager = app.midi_manager()->read();
    for (const std::string& name : manager->device_names()) {
      own_device_names.insert(to_lower(name));
    }
    backend = manager->backend();
  }
  auto endpoints = backend->list_endpoints();
  // A failed listing puts one red line in place of the rows; the heading above and the blank line
  // below are printed either way.
  if (!endpoints) {
    log_line(styled(fmt::format("Cannot list the {} MIDI ports: {}", backend->api_name(),
                                endpoints.error().text),
                    kRed));
  } else {
    show_endpoints(endpoints->sources, "Source", kOrange, "IN", own_device_names);
    show_endpoints(endpoints->destinations, "Destination", kCyan, "OUT", own_device_names);
  }
  log_line("");
}

void show_network_ports() { show_network_ports(get_network_interfaces_info()); }

void show_network_ports(const std::vector<std::string>& interface_lines) {
  show_interface_list("Network Ports:", interface_lines, false);
}

void show_active_network_ports() { show_active_network_ports(get_network_interfaces_info()); }

void show_active_network_ports(const std::vector<std::string>& interface_lines) {
  show_interface_list("Active Network Ports:", interface_lines, true);
}

}  // namespace quorvel
