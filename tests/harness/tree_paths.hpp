// Paths in the build tree and in the source tree, found from the running program's place.
//
// Tests and benchmarks name the programs built beside them and the source files they read
// by paths relative to those trees, never by absolute paths compiled in: a compile then
// does not depend on where the clone lies, and the compiler cache serves every clone on
// the machine. Thread-safe: both trees are found once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing_support {

// `relative` under the build tree: the nearest folder above this program that holds a
// CMakeCache.txt. Throws std::runtime_error when the program lies in no build tree.
std::string built_path(std::string_view relative);

// `relative` under the source tree that the build tree was configured from.
std::string source_path(std::string_view relative);

}  // namespace quorvel::testing_support
