#pragma once
// The icon as the indicator takes it: a PNG file in a folder of its own, written once at
// start-up into the user's cache folder ($XDG_CACHE_HOME/quorvel, by default
// ~/.cache/quorvel), or into a fresh private folder under /tmp when that is not writable
// or its path is not UTF-8.

#include <filesystem>

#include "base/result.hpp"

namespace quorvel::tray {

// The PNG file's path.
Result<std::filesystem::path> write_icon_file();

}  // namespace quorvel::tray
