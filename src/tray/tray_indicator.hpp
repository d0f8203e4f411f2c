#pragma once
// The tray on screen: an Ayatana AppIndicator with a GTK 3 menu. It exports a
// StatusNotifierItem with its menu over D-Bus, and falls back by itself to an XEmbed
// icon where the panel has no StatusNotifier host. The only file that knows the toolkit.

#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "tray/engine_control.hpp"
#include "tray/login_item.hpp"

namespace quorvel::tray {

// Shows the indicator and runs the event loop on the calling (main) thread until
// "Quit Quorvel". An error when there is no display to show it on.
// `icon` is a PNG file.
Status run_indicator(const std::filesystem::path& icon, std::shared_ptr<EngineControl> engine,
                     LoginItem& login);

}  // namespace quorvel::tray
