#pragma once
// "Start at Login" on Linux: an XDG autostart entry, "quorvel-tray.desktop" in
// $XDG_CONFIG_HOME/autostart (by default ~/.config/autostart), whose Exec runs the tray.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tray/login_item.hpp"

namespace quorvel::tray {

inline constexpr const char* kAutostartFileName = "quorvel-tray.desktop";

// The program path as one argument of a Desktop Entry's Exec key: quoted, with the
// quoting escapes and then the string escapes applied, and "%" doubled.
std::string desktop_exec_argument(std::string_view program);

// The whole entry; an error when the path cannot be written faithfully (not UTF-8, or
// holding control characters).
Result<std::string> autostart_entry(std::string_view executable);

class XdgAutostart final : public LoginEntryFile {
 public:
  XdgAutostart(std::optional<std::filesystem::path> file,
               std::optional<std::filesystem::path> executable)
      : LoginEntryFile(std::move(file), std::move(executable)) {}

  // $XDG_CONFIG_HOME/autostart/quorvel-tray.desktop, or under ~/.config; nullopt with
  // neither a usable XDG_CONFIG_HOME nor a home directory.
  static std::optional<std::filesystem::path> default_file();

 private:
  Result<std::string> render(std::string_view executable) const override {
    return autostart_entry(executable);
  }
};

}  // namespace quorvel::tray
