#pragma once
// "Start at Login" on macOS: a per-user launch agent,
// ~/Library/LaunchAgents/io.brelko.quorvel-tray.plist, loaded and unloaded with launchctl
// (which only a macOS build runs).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tray/login_item.hpp"

namespace quorvel::tray {

inline constexpr const char* kLaunchAgentLabel = "io.brelko.quorvel-tray";
inline constexpr const char* kTrayLogPath = "/tmp/quorvel-tray.log";

// "&" then "<" then ">" become entities; quotes stay as they are.
std::string escape_xml_text(std::string_view text);

// The property list that runs the tray at load, its output appended to the tray log; an
// error when the path cannot be written faithfully (not UTF-8, or holding control
// characters).
Result<std::string> launch_agent_plist(std::string_view executable);

class LaunchAgent final : public LoginEntryFile {
 public:
  LaunchAgent(std::optional<std::filesystem::path> file,
              std::optional<std::filesystem::path> executable)
      : LoginEntryFile(std::move(file), std::move(executable)) {}

  // ~/Library/LaunchAgents/io.brelko.quorvel-tray.plist; nullopt without a home.
  static std::optional<std::filesystem::path> default_file();

 private:
  Result<std::string> render(std::string_view executable) const override {
    return launch_agent_plist(executable);
  }
  void after_writing(const std::filesystem::path& file) override;
  void before_removing(const std::filesystem::path& file) override;
};

}  // namespace quorvel::tray
