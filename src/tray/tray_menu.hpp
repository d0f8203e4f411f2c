#pragma once
// The tray's menu as data: its items in order, their texts, and the status texts. No
// toolkit here; the indicator builds its widgets from this.

#include <span>
#include <string_view>

namespace quorvel::tray {

enum class MenuItemId { kStatus, kOpenConsole, kOpenConfig, kRestart, kStartAtLogin, kQuit };

enum class MenuEntryKind { kItem, kCheckItem, kSeparator };

struct MenuEntry {
  MenuEntryKind kind;
  MenuItemId id;           // unused for separators
  std::string_view label;  // empty for separators
};

// Six items and three separators, in menu order.
std::span<const MenuEntry> menu_layout();

// The status item's first text, before the first check.
inline constexpr std::string_view kCheckingText = "Quorvel: checking\u2026";
// The indicator's title, which panels show as its tool tip, before the first check.
inline constexpr std::string_view kTrayTitle = "Quorvel";

struct StatusTexts {
  std::string_view menu_text;
  std::string_view tool_tip;
};

StatusTexts status_texts(bool engine_running);

}  // namespace quorvel::tray
