#include "tray/xdg_autostart.hpp"

#include "tray/user_paths.hpp"

namespace quorvel::tray {

std::string desktop_exec_argument(std::string_view program) {
  // Inside double quotes the Exec rules reserve '"', '`', '$' and '\'; each is
  // preceded by a backslash. A literal '%' is "%%", since '%' starts a field code.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  quoted += '"';
  // The Exec value is also a string value, whose own escape for '\' is "\\".
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

Result<std::string> autostart_entry(std::string_view executable) {
  if (!fits_login_file(executable)) {
    return Error{"the tray's path cannot be written into an autostart entry"};
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvel\n"
         "Comment=Virtual MIDI network router in the system tray\n"
         "Exec=" +
         desktop_exec_argument(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> XdgAutostart::default_file() {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) {
    return std::nullopt;
  }
  return *config / "autostart" / kAutostartFileName;
}

}  // namespace quorvel::tray
