/*
 * Starts the running executable a second time as a detached engine, then the tray program if one
 * lies beside it. An unknown executable path, a log that cannot be opened or a failed start ends
 * the launch with an error, while the tray's outcome is ignored.
 */
#include "entry/background_launch.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/machine.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "entry/working_directory.hpp"

namespace quorvel {
namespace {

// Prefers the directory found for the configuration and falls back to the current one.
std::optional<std::string> child_working_directory(const std::string& executable) {
  if (auto directory = find_config_directory(executable, home_directory())) {
    return directory;
  }
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) {
    return std::nullopt;  // the child keeps whatever directory it inherits
  }
  return current.string();
}

void start_tray_if_present(const std::string& executable) {
  const auto tray = std::filesystem::path(executable).parent_path() / "quorvel-tray";
  std::error_code error;
  // With the error_code overload a failed lookup does not throw and counts as no tray.
  if (!std::filesystem::exists(tray, error)) {
    return;
  }
  (void)start_detached(DetachedStart{.program = tray.string(), .arguments = {}});
}

}  // namespace

Result<pid_t> launch_background_engine() {
  auto executable = executable_path();
  if (!executable) {
    return executable.error();
  }
  const auto directory = child_working_directory(*executable);

  // O_NOFOLLOW: a link planted at this shared path must not redirect our writes.
  UniqueFd log(
      ::open(kDaemonLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!log) {
    return Error{std::string("cannot open ") + kDaemonLogPath + ": " + errno_text(errno)};
  }

  // The log descriptor is only lent: this process's copy closes when the function returns.
  auto child = start_detached(DetachedStart{
      .program = *executable,
      .arguments = {"--daemon-internal"},
      .working_directory = directory,
      .standard_error = log.get(),
  });
  if (!child) {
    return Error{"cannot start the background engine: " + child.error().text};
  }
  // Reached only once the engine has started, so a failed launch leaves no tray behind.
  start_tray_if_present(*executable);
  return *child;
}

}  // namespace quorvel
