/*
 * Interprets one configuration line: the text is split at white space, the lower-cased first word
 * picks a handler, and the handler checks its arguments, applies any change to the caller's
 * settings and returns one message. Bad input comes back as a usage text, and each path that
 * returns one leaves the settings untouched.
 */
#include "app/startup_commands.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "midi_format/message_class.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kDiscoveryUsage = "Usage: discovery <on|off|seconds>";
constexpr std::string_view kFilterUsage = "Usage: filter <pc|realtime|short|sysex|off>";
constexpr std::string_view kMidiUsage = "Usage: midi monitor <on|off>";

std::string discovery_command(MonitorSettings& settings,
                              const std::vector<std::string_view>& words) {
  if (words.size() < 2) {
    return std::string(kDiscoveryUsage);
  }
  const std::string argument = to_lower(words[1]);
  if (argument == "on") {
    return fmt::format("Peer discovery enabled (every {}s)", settings.discovery_interval.load());
  }
  if (argument == "off") {
    return "Peer discovery disabled";
  }
  // A word other than on or off must be an unsigned 32-bit number from end to end: 5s and
  // 4294967296 give the usage text, while 0 is stored like any other value.
  const auto seconds = parse_u32(words[1]);
  if (!seconds) {
    return std::string(kDiscoveryUsage);
  }
  settings.discovery_interval.store(*seconds);
  return fmt::format("Discovery interval set to {}s and enabled", *seconds);
}

std::string filter_command(MonitorSettings& settings, const std::vector<std::string_view>& words) {
  if (words.size() < 2) {
    return std::string(kFilterUsage);
  }
  const std::string name = to_lower(words[1]);
  if (name == "off") {
    settings.active_filters->clear();
    return "All MIDI filters disabled";
  }
  // Past this check only recognised names reach the set, and in lower case, so SysEx is inserted
  // as sysex.
  if (!midi_format::is_message_class(name)) {
    return std::string(kFilterUsage);
  }
  settings.active_filters->insert(name);
  return fmt::format("Filter '{}' enabled. Active filters: {}", name,
                     settings.get_active_filters());
}

std::string midi_command(MonitorSettings& settings, const std::vector<std::string_view>& words) {
  // The size test comes first, so words[1] and words[2] are read only when they exist; "midi on"
  // has two words and ends here.
  if (words.size() < 3 || to_lower(words[1]) != "monitor") {
    return std::string(kMidiUsage);
  }
  const std::string state = to_lower(words[2]);
  if (state == "on") {
    settings.monitor_enabled->store(true);
    return fmt::format("Monitoring enabled - Filters: {}", settings.get_active_filters());
  }
  if (state == "off") {
    settings.monitor_enabled->store(false);
    return "Monitoring disabled";
  }
  return std::string(kMidiUsage);
}

}  // namespace

std::string execute_startup_command(MonitorSettings& settings, std::string_view line) {
  // The words are views into line, so its text must outlive this call; the returned message is a
  // string of its own.
  const std::vector<std::string_view> words = split_whitespace(trim(line));
  if (words.empty()) {
    return "Empty command";
  }
  const std::string command = to_lower(words[0]);
  if (command == "discovery") {
    return discovery_command(settings, words);
  }
  if (command == "filter") {
    return filter_command(settings, words);
  }
  if (command == "midi") {
    return midi_command(settings, words);
  }
  return fmt::format("Unknown startup command: {}", words[0]);
}

}  // namespace quorvel
