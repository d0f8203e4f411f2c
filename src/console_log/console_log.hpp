#pragma once
// The console log channel: every line a running engine shows, from whichever thread,
// is a LogMessage handed to send_log. One process-wide sending end feeds the single
// consumer (the terminal UI, the daemon's log pump, or the attach client's UI).
//
// send_log may be called from any thread and never waits: when the channel is full
// or its consumer is gone the line is dropped. Before a sender is installed the line
// is printed on standard output instead, made safe for a terminal first: lines may carry
// what other machines announce.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/mutex.hpp"

namespace quorvel {

// How the terminal UI renders a whole line. Values outside the list render as Command.
enum class LogKind : std::uint8_t {
  Plain = 0,  // SGR sequences inside the text are interpreted
  Success = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Command = 5,  // shown after the prompt: the echo of an entered command
};

struct LogMessage {
  std::string text;  // no trailing line break; may hold SGR sequences; may be empty
  LogKind kind = LogKind::Plain;

  static LogMessage plain(std::string text) { return {std::move(text), LogKind::Plain}; }
  static LogMessage error(std::string text) { return {std::move(text), LogKind::Error}; }
  static LogMessage warning(std::string text) { return {std::move(text), LogKind::Warning}; }
  static LogMessage command(std::string text) { return {std::move(text), LogKind::Command}; }

  bool operator==(const LogMessage&) const = default;
};

using LogSender = Sender<LogMessage>;
using LogReceiver = Receiver<LogMessage>;

// The engine's and the attach client's channel bound.
inline constexpr std::size_t kLogChannelCapacity = 4096;

// Holds the optional sending end. The process has one (see set_log_tx / send_log);
// tests make their own.
class LogRouter {
 public:
  // Replaces the installed sender (the old one is dropped).
  void set_sender(LogSender sender);
  // Queues the message without waiting, or prints it when no sender is installed.
  void send(LogMessage message);

 private:
  Mutex mutex_;
  std::optional<LogSender> sender_ GUARDED_BY(mutex_);
};

void set_log_tx(LogSender sender);
void send_log(LogMessage message);

// The text without terminal escape sequences: an ESC "[" sequence is removed up to and
// including its first ASCII letter (to the end when none follows); any other ESC alone
// is dropped. The result never holds ESC.
std::string strip_ansi(std::string_view text);

// The text as it may reach a terminal directly: colour sequences (ESC "[" digits and ";"
// "m"), line breaks and tabs stay; every other control character, ESC that does not
// begin a colour sequence and ill-formed UTF-8 becomes U+FFFD.
std::string printable_on_terminal(std::string_view text);

// The daemon log file's line for a message: "[HH:MM:SS] {stripped text}\n", or nullopt
// when the stripped text is blank.
std::optional<std::string> daemon_log_line(std::string_view text,
                                           std::chrono::system_clock::time_point when);

}  // namespace quorvel
