/*
 * Walks up from the running program's own path to the nearest folder with a CMake cache, then
 * reads the source folder out of that cache. The source lookup builds on the build lookup. Each
 * result sits in a function-local static, so threads that call first at the same moment wait for
 * one search, and a search that throws runs again on the next call.
 */
#include "harness/tree_paths.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCache = "CMakeCache.txt";

fs::path find_build_tree() {
  const fs::path program = fs::read_symlink("/proc/self/exe");
  for (fs::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / kCache)) {
      return folder;
    }
    // The root folder is its own parent, so without this stop the walk would never end.
    if (folder == folder.root_path()) {
      break;
    }
  }
  throw std::runtime_error(program.string() + " lies in no build tree (no " + std::string(kCache) +
                           " above it)");
}

const fs::path& build_tree() {
  static const fs::path tree = find_build_tree();
  return tree;
}

// CMake records the source tree of every build tree in its cache.
fs::path find_source_tree() {
  constexpr std::string_view kEntry = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::ifstream cache(build_tree() / kCache);
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(kEntry)) {
      return fs::path(line.substr(kEntry.size()));
    }
  }
  throw std::runtime_error((build_tree() / kCache).string() + " names no source tree");
}

}  // namespace

std::string built_path(std::string_view relative) { return (build_tree() / relative).string(); }

std::string source_path(std::string_view relative) {
  static const fs::path tree = find_source_tree();
  return (tree / relative).string();
}

}  // namespace quorvel::testing_support
