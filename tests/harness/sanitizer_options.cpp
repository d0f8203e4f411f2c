#include "harness/sanitizer_options.hpp"

#include <cstdlib>

namespace quorvel::testing_support {

void pass_sanitizer_option(const char* variable, const std::string& option) {
  const char* given = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): see header
  std::string options = given != nullptr ? given : "";
  if (options.find(option) != std::string::npos) {
    return;  // an earlier test of this program passed it already
  }
  options += (options.empty() ? "" : " ") + option;
  ::setenv(variable, options.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see header
}

}  // namespace quorvel::testing_support
