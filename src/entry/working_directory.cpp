/*
 * Reads the running executable's path from /proc and chooses a configuration directory from such a
 * path and an optional home, testing each candidate with a stat and never opening the file.
 */
#include "entry/working_directory.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/quorvel_app.hpp"

namespace quorvel {
namespace {

bool contains_config(const std::filesystem::path& directory) {
  std::error_code error;
  (void)std::filesystem::status(directory / kConfigFileName, error);
  // A missing file sets the error as well, so no error means the stat succeeded. Read permission
  // on the file itself plays no part.
  return !error;
}

}  // namespace

Result<std::string> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return Error{"cannot determine the executable's path: " + error.message()};
  }
  return path.string();
}

std::optional<std::string> find_config_directory(const std::string& executable,
                                                 const std::optional<std::string>& home) {
  const std::filesystem::path own_directory = std::filesystem::path(executable).parent_path();
  if (contains_config(own_directory)) {
    return own_directory.string();
  }
  // Without a home there is no second candidate to test.
  if (home) {
    const auto per_user = std::filesystem::path(*home) / "repo" / "brelko" / "quorvel";
    if (contains_config(per_user)) {
      return per_user.string();
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
