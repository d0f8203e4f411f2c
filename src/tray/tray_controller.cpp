/*
 * Turns menu clicks and timed wake-ups into engine and view calls, and keeps the time of the next
 * status check. start() must run first to set that time.
 */
#include "tray/tray_controller.hpp"

namespace quorvel::tray {

void TrayController::start() {
  refresh_status();
  next_check_ = Clock::now() + kCheckInterval;
}

void TrayController::on_wake() {
  // Early wake-ups change nothing.
  if (Clock::now() >= next_check_) {
    refresh_status();
    next_check_ = Clock::now() + kCheckInterval;
  }
}

void TrayController::on_menu_item(MenuItemId item) {
  switch (item) {
    case MenuItemId::kStatus:
      // A manual check also restarts the interval.
      refresh_status();
      next_check_ = Clock::now() + kCheckInterval;
      break;
    case MenuItemId::kOpenConsole:
      engine_->open_console();
      break;
    case MenuItemId::kOpenConfig:
      engine_->open_config();
      break;
    case MenuItemId::kRestart:
      engine_->restart_engine();
      // The restart runs in the background: this check may still see the old state.
      next_check_ = Clock::now() + kCheckAfterRestart;
      break;
    case MenuItemId::kStartAtLogin:
      // Shows the state toggle() reports, so a failed switch is not displayed as on.
      view_.show_login_enabled(login_.toggle());
      break;
    case MenuItemId::kQuit:
      // Engines are stopped before the event loop is told to end.
      engine_->stop_engines();
      view_.close();
      break;
  }
}

void TrayController::refresh_status() {
  view_.show_status(status_texts(engine_->engine_running()));
}

}  // namespace quorvel::tray
