#pragma once
// The console screen's state: the retained log, the input line with its history, and
// how far the view is scrolled. Belongs to the one loop that draws the console; log
// lines from other threads arrive only through the log channel.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_log/console_log.hpp"
#include "tui_toolkit/line_editor.hpp"

namespace quorvel {

class TuiState {
 public:
  // At most this many lines stay after a drain; reaching one more drops kLinesDropped.
  static constexpr std::size_t kMaxLines = 2000;
  static constexpr std::size_t kLinesDropped = 1000;

  explicit TuiState(LogReceiver log_rx) : log_rx_(std::move(log_rx)) {}

  // Takes every waiting log message without blocking and appends it; whenever the log
  // already held kMaxLines before an append, the kLinesDropped oldest lines go. Returns
  // how many messages arrived.
  std::size_t drain_log();

  // The input line, which is then emptied. The history walk is left as it was.
  std::string take_input();

  // Appends a submitted line to the history, unless it is empty or repeats the last one.
  void push_history(std::string_view text);

  // Walks the history: -1 older, +1 newer. The first step back saves the line being
  // typed; stepping past the newest entry brings it back.
  void history_navigate(int step);

  // Lines of log the view is moved up from the newest line (0: follow the newest).
  // Never clamped here; drawing clamps it to what the log allows.
  std::size_t scroll() const { return scroll_; }
  void scroll_up(std::size_t lines);
  void scroll_down(std::size_t lines);
  void reset_scroll() { scroll_ = 0; }

  const std::vector<LogMessage>& lines() const { return lines_; }
  // Empties the log view (the "clear" command) and follows the newest line again.
  void clear_lines();

  tui::LineEditor& input() { return input_; }
  const tui::LineEditor& input() const { return input_; }

  const std::vector<std::string>& history() const { return history_; }
  std::optional<std::size_t> history_pos() const { return history_pos_; }

 private:
  void set_input_line(std::string_view text) { input_ = tui::LineEditor(text); }

  tui::LineEditor input_;
  LogReceiver log_rx_;
  std::vector<LogMessage> lines_;  // oldest first
  std::vector<std::string> history_;
  std::optional<std::size_t> history_pos_;  // present while walking the history
  std::string saved_input_;                 // the line being typed when the walk began
  std::size_t scroll_ = 0;
};

}  // namespace quorvel
