#pragma once
// Where a background engine's console socket lives. Engine and attach client compute it
// the same way, so they meet when one user runs both.

#include <optional>
#include <string>

namespace quorvel {

inline constexpr const char* kFallbackSocketPath = "/tmp/quorvel-console.sock";

// "{home}/.quorvel/console.sock", or the fallback when no home directory is known.
std::string socket_path_for(const std::optional<std::string>& home);

// The path for this process's user.
std::string socket_path();

}  // namespace quorvel
