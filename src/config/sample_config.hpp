#pragma once
// The sample "quorvel.ini" written when the file is missing: two network ports, a
// commented-out local port and two startup commands. Safe from any thread; writing
// touches only the file it creates.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {

extern const std::string_view kSampleConfig;

// Creates the file with the sample text. Never replaces an existing file (it fails
// with "File exists" instead): the caller writes the sample only where none was.
Status write_sample_config(const std::string& path);

}  // namespace quorvel
