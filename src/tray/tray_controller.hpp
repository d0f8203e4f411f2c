#pragma once
// What the tray does on each menu click and at each status check, free of any toolkit.
// The indicator calls it on the main thread and sleeps until next_check().

#include <chrono>
#include <memory>

#include "tray/engine_control.hpp"
#include "tray/login_item.hpp"
#include "tray/tray_menu.hpp"

namespace quorvel::tray {

// What the controller changes on screen; the indicator implements it.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void show_status(const StatusTexts& texts) = 0;
  virtual void show_login_enabled(bool enabled) = 0;
  virtual void close() = 0;  // ends the event loop
};

class TrayController {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kCheckInterval = std::chrono::seconds(3);
  static constexpr auto kCheckAfterRestart = std::chrono::seconds(1);

  TrayController(std::shared_ptr<EngineControl> engine, LoginItem& login, TrayView& view)
      : engine_(std::move(engine)), login_(login), view_(view) {}

  // The first check, once the menu exists.
  void start();
  // A wake-up of the event loop: checks the status when its time has come.
  void on_wake();
  void on_menu_item(MenuItemId item);
  Clock::time_point next_check() const { return next_check_; }

 private:
  void refresh_status();

  std::shared_ptr<EngineControl> engine_;
  LoginItem& login_;
  TrayView& view_;
  Clock::time_point next_check_{};
};

}  // namespace quorvel::tray
