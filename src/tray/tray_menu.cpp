/*
 * Keeps the tray's menu as a constant table and picks one of two fixed text pairs for the engine's
 * state. What both functions hand out views static storage, so callers may hold it for the whole
 * run.
 */
#include "tray/tray_menu.hpp"

#include <array>

namespace quorvel::tray {
namespace {

using enum MenuEntryKind;

// clang-format off
constexpr std::array kLayout = {
    MenuEntry{kItem,      MenuItemId::kStatus,       kCheckingText},
    MenuEntry{kSeparator, MenuItemId::kStatus,       ""},
    MenuEntry{kItem,      MenuItemId::kOpenConsole,  "Open Console (TUI)"},
    MenuEntry{kItem,      MenuItemId::kOpenConfig,   "Open Config (quorvel.ini)"},
    MenuEntry{kItem,      MenuItemId::kRestart,      "Restart Quorvel"},
    MenuEntry{kSeparator, MenuItemId::kStatus,       ""},
    MenuEntry{kCheckItem, MenuItemId::kStartAtLogin, "Start at Login"},
    MenuEntry{kSeparator, MenuItemId::kStatus,       ""},
    MenuEntry{kItem,      MenuItemId::kQuit,         "Quit Quorvel"},
};
// clang-format on

}  // namespace

// Separators carry kStatus as filler, so a search by id must check the kind first.
std::span<const MenuEntry> menu_layout() { return kLayout; }

StatusTexts status_texts(bool engine_running) {
  // Two spaces after the circle; the dash is an em dash.
  if (engine_running) {
    return {"\U0001F7E2  Quorvel running", "Quorvel \u2014 running"};
  }
  return {"\U0001F534  Quorvel stopped", "Quorvel \u2014 stopped"};
}

}  // namespace quorvel::tray
