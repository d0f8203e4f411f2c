#pragma once
// "Start at Login": whether the tray starts when the user logs in, and the switch. The
// state lives only in the file system, as one file that starts the tray: an XDG autostart
// entry on Linux, a launch agent on macOS. Used on the tray's main thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::tray {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // True when the tray starts at login.
  virtual bool is_enabled() const = 0;
  // Switches the state and returns the new one, as the check mark shows it.
  virtual bool toggle() = 0;
};

// A login item that is one file naming the tray executable.
class LoginEntryFile : public LoginItem {
 public:
  bool is_enabled() const final;
  bool toggle() final;

 protected:
  // `file` is nullopt without a home directory; `executable` when the path of the running
  // tray is unknown. Either makes the switch do nothing.
  LoginEntryFile(std::optional<std::filesystem::path> file,
                 std::optional<std::filesystem::path> executable)
      : file_(std::move(file)), executable_(std::move(executable)) {}

  // The file's whole content for this executable, or an error when the path cannot be
  // written into it faithfully.
  virtual Result<std::string> render(std::string_view executable) const = 0;
  // Platform hooks around the file: tell the system's session manager, where it must be.
  virtual void after_writing(const std::filesystem::path& /*file*/) {}
  virtual void before_removing(const std::filesystem::path& /*file*/) {}

 private:
  std::optional<std::filesystem::path> file_;
  std::optional<std::filesystem::path> executable_;
};

// The platform's login item for the running tray, from the environment.
std::unique_ptr<LoginItem> make_login_item();

// Characters a login file cannot carry faithfully: bytes that are not UTF-8, and
// control characters. A path holding them is refused rather than written wrongly.
bool fits_login_file(std::string_view path);

}  // namespace quorvel::tray
