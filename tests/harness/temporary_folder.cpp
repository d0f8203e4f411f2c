/*
 * Makes a uniquely named folder and ties its removal to the one object that still holds its path.
 */
#include "harness/temporary_folder.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <utility>

namespace quorvel::testing_support {

Result<TemporaryFolder> TemporaryFolder::make(std::string_view prefix) {
  std::string pattern = "/var/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so pattern is the folder's path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error{"cannot make a folder under /var/tmp"};
  }
  return TemporaryFolder(pattern);
}

// Leaves the source's path empty, so that its destructor removes nothing.
TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryFolder::~TemporaryFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace quorvel::testing_support
