/*
 * Moves waiting log messages into a bounded list and swaps the input line with history entries as
 * the user walks. history_pos_ is either empty or an index into history_, which only grows here,
 * so a stored position stays valid after new lines are pushed.
 */
#include "terminal_ui/tui_state.hpp"

#include <limits>

namespace quorvel {

std::size_t TuiState::drain_log() {
  std::size_t arrived = 0;
  while (auto message = log_rx_.try_recv()) {
    if (lines_.size() >= kMaxLines) {
      lines_.erase(lines_.begin(), lines_.begin() + kLinesDropped);
    }
    lines_.push_back(std::move(*message));
    ++arrived;
  }
  return arrived;
}

std::string TuiState::take_input() {
  std::string text = input_.text();
  // Only the first line is ever taken.
  if (const std::size_t end = text.find('\n'); end != std::string::npos) {
    text.erase(end);
  }
  input_ = tui::LineEditor();
  return text;
}

void TuiState::push_history(std::string_view text) {
  if (text.empty() || (!history_.empty() && history_.back() == text)) {
    return;
  }
  history_.emplace_back(text);
}

void TuiState::history_navigate(int step) {
  if (history_.empty()) {
    return;
  }
  std::size_t target = 0;
  if (!history_pos_) {
    saved_input_ = input_.text();
    if (step >= 0) {
      return;
    }
    target = history_.size() - 1;
  } else {
    // Signed arithmetic lets a step back from entry 0 come out as -1, which is then held at 0; an
    // unsigned index would wrap to a huge value.
    const auto wanted = static_cast<long long>(*history_pos_) + step;
    if (wanted >= static_cast<long long>(history_.size())) {
      history_pos_.reset();
      set_input_line(saved_input_);
      return;
    }
    target = wanted < 0 ? 0 : static_cast<std::size_t>(wanted);
  }
  history_pos_ = target;
  set_input_line(history_[target]);
}

void TuiState::scroll_up(std::size_t lines) {
  // The sum stops at the largest std::size_t instead of wrapping round to a small offset.
  const std::size_t room = std::numeric_limits<std::size_t>::max() - scroll_;
  scroll_ += lines < room ? lines : room;
}

void TuiState::scroll_down(std::size_t lines) { scroll_ = lines < scroll_ ? scroll_ - lines : 0; }

void TuiState::clear_lines() {
  lines_.clear();
  scroll_ = 0;
}

}  // namespace quorvel
