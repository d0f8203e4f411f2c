/*
 * Sorts one line by its trimmed text, logs its echo and outcome, and leaves quitting and clearing
 * to the calling loop.
 */
#include "entry/line_submission.hpp"

#include "base/text.hpp"
#include "console_log/console_log.hpp"

namespace quorvel {

Submitted submit_line(const std::string& line, Echo echo, const LineHandler& handle) {
  const std::string_view command = trim(line);
  if (command.empty()) {
    return Submitted::kIgnored;
  }
  // Logged before the handler runs, so the echo precedes whatever the command itself logs.
  send_log(LogMessage::command(echo == Echo::kAsTyped ? line : std::string(command)));
  if (command == "quit" || command == "exit") {
    return Submitted::kQuit;
  }
  if (command == "clear") {
    return Submitted::kClear;
  }
  if (Status done = handle(line); !done) {
    send_log(LogMessage::error("Error: " + done.error().text));
  }
  send_log(LogMessage::plain(""));
  return Submitted::kHandled;
}

}  // namespace quorvel
