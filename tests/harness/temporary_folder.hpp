#pragma once
// TemporaryFolder: a folder of one run, made under /var/tmp (which simulated machines with
// a private /tmp still share) and removed with everything in it when the owner lets go.
// Move-only.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::testing_support {

class TemporaryFolder {
 public:
  // "/var/tmp/PREFIX-XXXXXX", made fresh.
  static Result<TemporaryFolder> make(std::string_view prefix);

  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace quorvel::testing_support
