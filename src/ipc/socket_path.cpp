/*
 * Forms the console socket's path, with the home lookup in socket_path() kept apart from the
 * joining in socket_path_for(), so tests can pass any home.
 */
#include "ipc/socket_path.hpp"

#include <filesystem>

#include "base/machine.hpp"

namespace quorvel {

std::string socket_path_for(const std::optional<std::string>& home) {
  if (!home) {
    return kFallbackSocketPath;
  }
  return (std::filesystem::path(*home) / ".quorvel" / "console.sock").string();
}

std::string socket_path() { return socket_path_for(home_directory()); }

}  // namespace quorvel
