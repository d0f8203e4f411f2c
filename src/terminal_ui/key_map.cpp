/*
 * Turns one input event into changes to the console state and an outcome for the caller. Keys edit
 * the input line, walk the history or scroll the log, while the mouse wheel only scrolls. Quitting
 * and submitting are reported back, not carried out here.
 */
#include "terminal_ui/key_map.hpp"

#include <variant>

#include "base/text.hpp"

namespace quorvel {
namespace {

using tui::Key;

KeyOutcome apply_key(TuiState& state, const tui::KeyEvent& event) {
  // The modifiers must be Control alone; Control with another modifier goes on to the line editor.
  if (event.key == Key::kChar && event.modifiers == tui::kControl &&
      (event.character == U'c' || event.character == U'd')) {
    return {KeyOutcome::Action::kQuit, {}};
  }
  switch (event.key) {
    case Key::kEnter: {
      // The text is taken out before the blank test, so Enter on spaces drops them without
      // touching history or scroll.
      std::string text = state.take_input();
      if (trim(text).empty()) {
        return {};
      }
      // The history must get the line before the move below gives it away.
      state.push_history(text);
      state.reset_scroll();
      return {KeyOutcome::Action::kSubmit, std::move(text)};
    }
    case Key::kUp:
      state.history_navigate(-1);
      return {};
    case Key::kDown:
      state.history_navigate(+1);
      return {};
    case Key::kPageUp:
      state.scroll_up(kPageScrollLines);
      return {};
    case Key::kPageDown:
      state.scroll_down(kPageScrollLines);
      return {};
    default:
      (void)state.input().apply(event);
      return {};
  }
}

KeyOutcome apply_mouse(TuiState& state, const tui::MouseEvent& event) {
  if (event.action == tui::MouseAction::kWheelUp) {
    state.scroll_up(1);
  } else if (event.action == tui::MouseAction::kWheelDown) {
    state.scroll_down(1);
  }
  return {};
}

}  // namespace

KeyOutcome apply_key_map(TuiState& state, const tui::InputEvent& event) {
  if (const auto* key = std::get_if<tui::KeyEvent>(&event)) {
    return apply_key(state, *key);
  }
  if (const auto* mouse = std::get_if<tui::MouseEvent>(&event)) {
    return apply_mouse(state, *mouse);
  }
  return {};  // focus changes: the next frame simply draws again
}

}  // namespace quorvel
