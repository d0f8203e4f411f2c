#include "terminal_ui/console_loop.hpp"

#include <vector>

#include "terminal_ui/key_map.hpp"
#include "tui_toolkit/input_decoder.hpp"

namespace quorvel {
namespace {

// Applies decoded events in order; kStop once one of them ends the loop.
LoopStep handle_events(TuiState& state, const std::vector<tui::InputEvent>& events,
                       const ConsoleLoopHooks& hooks) {
  for (const tui::InputEvent& event : events) {
    KeyOutcome outcome = apply_key_map(state, event);
    if (outcome.action == KeyOutcome::Action::kQuit) {
      return LoopStep::kStop;
    }
    if (outcome.action == KeyOutcome::Action::kSubmit && hooks.submit &&
        hooks.submit(state, outcome.submitted) == LoopStep::kStop) {
      return LoopStep::kStop;
    }
  }
  return LoopStep::kContinue;
}

}  // namespace

Status run_console_loop(ConsoleTerminal& console, TuiState& state, const ConsoleLoopHooks& hooks) {
  tui::Terminal& terminal = console.terminal();
  tui::InputDecoder decoder;
  std::vector<tui::InputEvent> events;
  bool changed = true;  // by input or a hook since the last frame
  for (;;) {
    changed = state.drain_log() > 0 || changed;
    if (auto drawn = console.draw_if_changed(state, changed); !drawn) {
      return drawn;
    }
    changed = false;
    events.clear();
    const auto ready = terminal.wait_for_input(kConsoleIdleWait);
    if (!ready) {
      return ready.error();
    }
    if (!*ready) {
      // Quiet for a turn: a lone ESC waiting in the decoder was the Escape key.
      decoder.flush(events);
      changed = !events.empty();
      if (handle_events(state, events, hooks) == LoopStep::kStop) {
        return {};
      }
      if (hooks.idle && hooks.idle() == LoopStep::kStop) {
        return {};
      }
      continue;
    }
    const auto input = terminal.read_input();
    if (!input) {
      return input.error();
    }
    if (input->empty()) {
      return Error{"the terminal closed"};
    }
    decoder.feed(*input, events);
    changed = true;
    if (handle_events(state, events, hooks) == LoopStep::kStop) {
      return {};
    }
  }
}

}  // namespace quorvel
