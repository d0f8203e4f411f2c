/*
 * Turns one console line into a call of one handler, with replies going to the log.
 * process_command trims, lower-cases and splits the line, find_command looks the words up in
 * kCommands, and the chosen handler gets an Invocation with the application, the words and the
 * clock. The same table feeds the help listing, so a command's help and its dispatch stay in one
 * row. Handlers index the words without checking their number, relying on the row's forms for
 * that. The test commands work together through two shared flags in the application, one for
 * running and one for stop.
 */
#include "commands/command_interpreter.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "app/quorvel_app.hpp"
#include "app/receive_dispatcher.hpp"
#include "base/styled_text.hpp"
#include "base/text.hpp"
#include "commands/peer_report.hpp"
#include "commands/sessions_report.hpp"
#include "commands/status_reports.hpp"
#include "console_log/console_log.hpp"
#include "midi_format/message_class.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

// Column where the dash starts in help, not counting the two-space indent: "config" has 6
// characters and gets 24 spaces. Keep it above the longest usage text, now 25 characters.
constexpr std::size_t kHelpCommandWidth = 30;

constexpr std::string_view kDiscoveryUsage = "Usage: discovery <on|off|seconds>";
constexpr std::string_view kNoPorts =
    "No MIDI ports active \u2014 test requires at least one configured port.";

void log_line(std::string text) { send_log(LogMessage::plain(std::move(text))); }
void log_styled(std::string_view text, Style style) { log_line(styled(text, style)); }

// What a handler works on: the application, the lower-cased words of the line.
struct Invocation {
  QuorvelApp& app;
  // Views into the lower-cased string that process_command owns, valid only until the handler
  // returns.
  std::span<const std::string_view> words;
  const LatencyClock& latency_clock;
};

using Handler = void (*)(Invocation&);

// One row of kCommands. The forms fix how many words the handler can receive, so widening them
// means checking each index the handler uses.
struct CommandEntry {
  std::string_view usage;        // the command as help shows it
  std::string_view description;  // help's text for it
  // The word sequences that select it, "|" between alternatives, "*" for any one word.
  // Empty: help lists it, but the console loops run it before the interpreter sees it.
  std::string_view forms;
  // May be null only where forms is empty: such a row can never be matched, and process_command
  // calls the pointer without a test.
  Handler handler;
};

// Declared ahead because kCommands takes its address while its body walks kCommands.
void show_help(Invocation& call);

void show_version(Invocation&) {
  std::error_code error;
  // The error_code overload reports a missing file through `error` instead of throwing, and the
  // reply then falls back to the bare file name.
  const std::filesystem::path path = std::filesystem::canonical(kConfigFileName, error);
  const std::string path_text =
      error ? fmt::format("{} (path not resolved)", kConfigFileName) : path.string();
  log_line(
      fmt::format("Quorvel  version {}  build {}  ({})", kVersion, kBuildNumber, kReleaseDate));
  log_line(fmt::format("Config:  {}", path_text));
}

// The forms allow one or two words, so words[1] exists once the single-word case has returned. A
// number is tried after the keywords: "30" stores 30, while "-5" or "abc" fails parse_u32 and gets
// the usage text with the interval unchanged.
void set_discovery(Invocation& call) {
  MonitorSettings& settings = call.app.monitor;
  if (call.words.size() == 1) {
    log_styled(fmt::format("{}\nCurrent: {} ({}s)", kDiscoveryUsage,
                           call.app.discovery ? "enabled" : "disabled",
                           settings.discovery_interval.load()),
               kRed);
    return;
  }
  const std::string_view setting = call.words[1];
  if (setting == "on") {
    log_styled(
        fmt::format("Peer discovery enabled (every {}s)", settings.discovery_interval.load()),
        kGreen);
  } else if (setting == "off") {
    log_styled("Peer discovery disabled", kYellow);
  } else if (const auto seconds = parse_u32(setting)) {
    settings.discovery_interval.store(*seconds);
    log_styled(fmt::format("Discovery interval set to {}s and enabled", *seconds), kGreen);
  } else {
    log_styled(kDiscoveryUsage, kRed);
  }
}

// The form "filter *" takes exactly two words, so words[1] exists; a lone "filter" is answered as
// an unknown command. Accepted names add to those already in the set until "off" clears it, and an
// unknown name leaves the set alone.
void set_filter(Invocation& call) {
  const std::string_view name = call.words[1];
  FilterSet& filters = *call.app.monitor.active_filters;
  if (name == "off") {
    filters.clear();
    log_styled("All MIDI filters disabled", kGreen);
  } else if (midi_format::is_message_class(name)) {
    // Inserted before the reply is formatted, so that the list of active filters includes the new
    // one.
    filters.insert(name);
    log_styled(
        fmt::format("Filter '{}' enabled. Active filters: {}", name, call.app.get_active_filters()),
        kGreen);
  } else {
    log_styled(fmt::format("Usage: filter <pc|realtime|short|sysex|off>\nCurrent filters: {}",
                           call.app.get_active_filters()),
               kRed);
  }
}

// The forms admit two words, or three ending in "on" or "off". The last branch therefore means
// "off" without testing for it; a "*" form here would let any other word switch monitoring off.
void switch_monitor(Invocation& call) {
  if (call.words.size() == 2) {
    log_styled("Usage: midi monitor <on|off>", kRed);
  } else if (call.words[2] == "on") {
    call.app.monitor.monitor_enabled->store(true);
    log_styled(fmt::format("Monitoring enabled - Filters: {}", call.app.get_active_filters()),
               kGreen);
  } else {
    call.app.monitor.monitor_enabled->store(false);
    log_styled("Monitoring disabled", kYellow);
  }
}

// These adapters give the report functions the Handler signature, so that the table can point at
// them.
void show_config_report(Invocation& call) { show_config(call.app); }
void show_port_report(Invocation& call) { show_quorvel_ports(call.app); }
void show_midi_report(Invocation& call) { show_midi_ports(call.app); }
void show_interface_report(Invocation&) { show_network_ports(); }
void show_active_interface_report(Invocation&) { show_active_network_ports(); }
void show_peer_report(Invocation& call) { show_peers(call.app); }
void show_session_report(Invocation& call) { show_sessions(call.app); }

void run_single_test(Invocation& call) {
  // A stop request does not clear this flag here, so the single test is still refused after "test
  // stop" for as long as the flag stays true.
  if (call.app.test_loop_running->load()) {
    log_styled("Test loop is running. Type 'test stop' first.", kYellow);
  } else if (call.app.transports().empty()) {
    log_styled(kNoPorts, kYellow);
  } else {
    run_single_latency_test(call.app, call.latency_clock);
  }
}

void start_test_loop(Invocation& call) {
  QuorvelApp& app = call.app;
  if (app.test_loop_running->load()) {
    log_styled("Test loop already running. Type 'test stop' to stop.", kYellow);
    return;
  }
  if (app.transports().empty()) {
    log_styled(kNoPorts, kYellow);
    return;
  }
  // The targets are collected once, before the start. The two flags passed along are the ones that
  // "test", "test loop" and "test stop" read, which is how later commands see and end this loop.
  LatencyLoopInputs inputs{.targets = ping_targets(app),
                           .pong_sender = app.pong_sender,
                           .stop = app.test_loop_stop,
                           .running = app.test_loop_running,
                           .instance_id = app.instance_id,
                           .clock = call.latency_clock};
  // An earlier "test stop" leaves this flag true, so it has to be cleared before the start or the
  // new loop could take the old request as its own.
  app.test_loop_stop->store(false);
  // Set before the start as well: set afterwards, it could overwrite a false stored by a loop that
  // had already ended.
  app.test_loop_running->store(true);
  // Logged ahead of the start so that it precedes the loop's own output; when the start fails, the
  // error follows it.
  log_styled("Starting continuous test. Type 'test stop' to stop.", kGreen);
  log_line("");
  if (Status started = start_latency_loop(std::move(inputs)); !started) {
    // No loop exists to reset the flag after a failed start. Left true, it would block both "test"
    // and "test loop".
    app.test_loop_running->store(false);
    log_styled(fmt::format("Cannot start the test loop: {}", started.error().text), kRed);
  }
}

void stop_test_loop(Invocation& call) {
  if (call.app.test_loop_running->load()) {
    // Only asks: the running flag is not touched, so "test loop" is refused as already running
    // until that flag goes false.
    call.app.test_loop_stop->store(true);
    log_styled("Test loop stopping...", kYellow);
  } else {
    log_line("No test loop running.");
  }
}

// Tears the running configuration down and loads the file again (its report may span
// several lines, logged as one message).
void restart_console(Invocation& call) {
  auto reloaded = call.app.full_reload();
  if (!reloaded) {
    log_styled(fmt::format("Restart failed: {}", reloaded.error().text), kRed);
    return;
  }
  log_styled(*reloaded, kGreen);
  log_styled("Quorvel restart completed successfully!", kGreen);
}

// "quit" and "exit" end the program in the console loops; here they do nothing.
void leave_to_console(Invocation&) {}

// clang-format off
constexpr CommandEntry kCommands[] = {
    {"show quorvel ports", "Show all active Quorvel virtual ports",
     "show quorvel ports|show quorvel devices", &show_port_report},
    {"show midi ports", "Show all MIDI ports visible on this system",
     "show midi ports", &show_midi_report},
    {"show network ports", "Show all network interfaces",
     "show network ports", &show_interface_report},
    {"show active network ports", "Show network interfaces with an IP address",
     "show active network ports", &show_active_interface_report},
    {"show peers", "Show remote engines: packets received and lost, last heard, RTT",
     "show peers", &show_peer_report},
    {"show sessions", "Show Network MIDI sessions: participants, latency, packets lost",
     "show sessions", &show_session_report},
    {"config", "Show loaded configuration", "config", &show_config_report},
    {"midi monitor <on|off>", "Toggle MIDI message monitoring",
     "midi monitor|midi monitor on|midi monitor off", &switch_monitor},
    {"filter <type>", "Set MIDI message filters (pc|realtime|short|sysex|off)",
     "filter *", &set_filter},
    {"discovery <setting>", "Configure peer discovery (on|off|seconds)",
     "discovery|discovery *", &set_discovery},
    {"test", "Ping all peers on MIDI channel and show latency", "test", &run_single_test},
    {"test loop", "Continuous ping every 2s until 'test stop'", "test loop", &start_test_loop},
    {"test stop", "Stop continuous test loop", "test stop", &stop_test_loop},
    {"version", "Show version, build, and ini path", "version", &show_version},
    {"console restart", "Full restart from quorvel.ini", "console restart", &restart_console},
    {"clear", "Clear the console log", "", nullptr},
    {"quit / exit", "Exit Quorvel", "quit|exit", &leave_to_console},
    {"help", "Show this help", "help", &show_help},
};
// clang-format on

void show_help(Invocation&) {
  log_styled("Available commands:", kCyan);
  for (const CommandEntry& command : kCommands) {
    // Prints usage rather than forms, so a row that the interpreter cannot match, such as "clear",
    // is listed too.
    log_line(
        fmt::format("  {}- {}", pad_right(command.usage, kHelpCommandWidth), command.description));
  }
  log_line("");
}

// One "|"-separated alternative of a form, against the words of the line.
bool form_matches(std::string_view form, std::span<const std::string_view> words) {
  std::size_t index = 0;
  for (const std::string_view expected : split_whitespace(form)) {
    // The length test comes first and guards words[index] when the line is shorter than the form.
    if (index == words.size() || (expected != "*" && expected != words[index])) {
      return false;
    }
    ++index;
  }
  // Leftover words mean no match: "midi monitor on" fails the form "midi monitor" with index 2 of
  // 3, and goes on to the next alternative.
  return index == words.size();
}

// The first matching row wins, so a "*" form placed early would hide later rows that fit the same
// words. Returns a pointer into the static table, or nullptr.
const CommandEntry* find_command(std::span<const std::string_view> words) {
  for (const CommandEntry& command : kCommands) {
    std::string_view forms = command.forms;
    while (!forms.empty()) {
      const std::size_t bar = forms.find('|');
      // Without a bar, find() gives npos and substr(0, npos) is the whole remaining text, so the
      // last alternative needs no special case.
      if (form_matches(forms.substr(0, bar), words)) {
        return &command;
      }
      // An empty view ends the loop after the last alternative; adding 1 to npos would wrap to 0
      // and try the same text forever.
      forms = bar == std::string_view::npos ? std::string_view() : forms.substr(bar + 1);
    }
  }
  return nullptr;
}

}  // namespace

void process_command(QuorvelApp& app, std::string_view line) {
  // The temporary clock lives until this call returns, so work that outlasts the handler must not
  // keep a reference to it.
  process_command(app, line, LatencyClock{});
}

void process_command(QuorvelApp& app, std::string_view line, const LatencyClock& latency_clock) {
  const std::string_view trimmed = trim(line);
  // Must stay a named local: the words are views into it, and the handler reads them through the
  // Invocation. Lower-casing here is what lets the forms and handlers compare with lower-case
  // literals only.
  const std::string lowered = to_lower(trimmed);
  const std::vector<std::string_view> words = split_whitespace(lowered);
  // A blank line has no words, skips the lookup and is answered as unknown command ''.
  const CommandEntry* command = words.empty() ? nullptr : find_command(words);
  if (command == nullptr) {
    // Shown as typed; bytes that are not UTF-8 (from a console client) become U+FFFD.
    log_styled(fmt::format("Unknown command: '{}'. Type 'help' for available commands.",
                           decode_utf8_lossy(trimmed)),
               kRed);
    return;
  }
  Invocation call{app, words, latency_clock};
  command->handler(call);
}

}  // namespace quorvel
