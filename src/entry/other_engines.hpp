#pragma once
// Finding the other running engines: "pgrep -x quorvel", minus this process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The tokens of pgrep's output, split at white space, in pgrep's order. Only a token that
// reads as an unsigned 32-bit decimal number (an optional "+" allowed) equal to `own_pid`
// is dropped; anything else, numeric or not, counts as another engine.
std::vector<std::string> other_engine_tokens(std::string_view pgrep_output, pid_t own_pid);

enum class Utf8Handling { kStrict, kLenient };

// Runs pgrep. nullopt when it cannot be run or prints nothing; with kStrict, output that
// is not valid UTF-8 counts as nothing, with kLenient its bad bytes are replaced.
std::optional<std::vector<std::string>> find_other_engines(Utf8Handling handling);

// "a, b, c"
std::string join_list(const std::vector<std::string>& items);

}  // namespace quorvel
