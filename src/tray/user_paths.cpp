/*
 * Answers each question from the process or its environment and gives nullopt when no source has
 * an answer.
 */
#include "tray/user_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvel::tray {

std::optional<std::filesystem::path> tray_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {  // NOLINT
    return std::filesystem::path(home);
  }
  passwd entry{};
  passwd* found = nullptr;
  // The strings that `entry` points to live in this buffer, so it must outlast the copy into the
  // returned path.
  std::vector<char> storage(16384);
  if (::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable,
                                                const std::filesystem::path& fallback) {
  // With XDG_CONFIG_HOME set to "conf" this test fails, and the folder becomes ".config" under the
  // home.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {  // NOLINT
    return std::filesystem::path(value);
  }
  if (auto home = home_directory()) {
    // `fallback` must be relative, since operator/ would drop the home before an absolute path.
    return *home / fallback;
  }
  return std::nullopt;
}

}  // namespace quorvel::tray
