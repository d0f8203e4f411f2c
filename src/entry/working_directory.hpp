#pragma once
// Where an engine runs: the first directory that contains "quorvel.ini" among the
// executable's own directory and ~/repo/brelko/quorvel.

#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvel {

// The path of the running executable.
Result<std::string> executable_path();

// The first candidate whose "quorvel.ini" can be stat'ed; nullopt when none can.
std::optional<std::string> find_config_directory(const std::string& executable,
                                                 const std::optional<std::string>& home);

}  // namespace quorvel
