#pragma once
// Where the tray looks: its own executable, the user's home, and the XDG base folders.
// Read from the process environment; safe from any thread that does not change it.

#include <filesystem>
#include <optional>

namespace quorvel::tray {

// The running executable, symbolic links resolved; nullopt when the system cannot tell.
std::optional<std::filesystem::path> tray_executable();

// $HOME, else the password database's entry for this user; nullopt when neither says.
std::optional<std::filesystem::path> home_directory();

// The XDG base folder named by `variable` when it holds an absolute path (relative ones
// are invalid and ignored), else `fallback` under the home directory.
std::optional<std::filesystem::path> xdg_folder(const char* variable,
                                                const std::filesystem::path& fallback);

}  // namespace quorvel::tray
