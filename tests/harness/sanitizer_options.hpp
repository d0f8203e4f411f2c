#pragma once
// Options for the sanitizers of the programs a test starts: the engine, probes and peers
// are built with the same sanitizer as the test and read their options from the
// environment they inherit.

#include <string>

namespace quorvel::testing_support {

// Adds `option` (such as "suppressions=/path/file") to the environment variable
// `variable` (such as "TSAN_OPTIONS") once, after whatever the caller set there. Call it
// before the test starts threads: it changes the environment of this process.
void pass_sanitizer_option(const char* variable, const std::string& option);

}  // namespace quorvel::testing_support
