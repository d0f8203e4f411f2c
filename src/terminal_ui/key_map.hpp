#pragma once
// The console's keys, shared by the foreground engine and the attach client: what each
// input event does to the state, and whether the caller must quit or take a submitted
// line. The caller decides what quitting and submitting mean.

#include <string>

#include "terminal_ui/tui_state.hpp"
#include "tui_toolkit/input_event.hpp"

namespace quorvel {

struct KeyOutcome {
  enum class Action { kNone, kQuit, kSubmit };
  Action action = Action::kNone;
  std::string submitted;  // the line as typed, for kSubmit

  bool operator==(const KeyOutcome&) const = default;
};

// Page Up and Page Down move the view this many lines; the wheel moves it one.
inline constexpr std::size_t kPageScrollLines = 10;

KeyOutcome apply_key_map(TuiState& state, const tui::InputEvent& event);

}  // namespace quorvel
