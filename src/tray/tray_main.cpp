// quorvel-tray: the tray application. Holds the one-tray port, makes sure an engine
// runs, and shows the indicator with its menu until "Quit Quorvel".

#include <cstdio>
#include <memory>

#include "tray/engine_control.hpp"
#include "tray/icon_file.hpp"
#include "tray/login_item.hpp"
#include "tray/single_instance.hpp"
#include "tray/tray_indicator.hpp"

int main() {
  using namespace quorvel::tray;

  // Another tray runs: leave at once, silently.
  const auto instance = hold_single_instance_port();
  if (!instance) {
    return 0;
  }

  auto engine = std::make_shared<EngineControl>(TrayPlace::of_this_process());
  engine->ensure_engine_running();

  const auto icon = write_icon_file();
  if (!icon) {
    std::fprintf(stderr, "quorvel-tray: %s\n", icon.error().text.c_str());
    return 1;
  }
  const auto login = make_login_item();
  if (const auto shown = run_indicator(*icon, engine, *login); !shown) {
    std::fprintf(stderr, "quorvel-tray: %s\n", shown.error().text.c_str());
    return 1;
  }
  return 0;
}
