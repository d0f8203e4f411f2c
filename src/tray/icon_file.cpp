/*
 * Draws the icon, encodes it as PNG once, and tries two folders in turn, returning the path of the
 * first file written whole. Both attempts go through write_png, which fills a ".new" file and
 * renames it over the final name, so a failed attempt leaves an earlier icon as it was. An error
 * is returned only when both attempts fail.
 */
#include "tray/icon_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "tray/png_writer.hpp"
#include "tray/tray_icon.hpp"
#include "tray/user_paths.hpp"
#include "tray/utf8.hpp"

namespace quorvel::tray {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "quorvel-tray";

fs::path icon_path(const fs::path& folder) { return folder / (std::string(kIconName) + ".png"); }

bool write_png(const fs::path& folder, const std::vector<std::uint8_t>& png) {
  const fs::path file = icon_path(folder);
  const fs::path fresh = file.string() + ".new";
  bool written = false;
  {
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // A short write counts as failure: 900 bytes taken out of 1000 leaves written false, and the
    // partial file is deleted below.
    written = fd && ::write(fd.get(), png.data(), png.size()) == static_cast<ssize_t>(png.size());
  }
  if (!written || std::rename(fresh.c_str(), file.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

Result<fs::path> write_icon_file() {
  const IconPixels pixels = panel_icon(make_icon());
  const auto png = encode_png(pixels, kIconSize, kIconSize);

  // The folder travels over D-Bus as a string, which must be UTF-8.
  if (auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
      cache && is_valid_utf8(cache->string())) {
    const fs::path folder = *cache / "quorvel";
    std::error_code ignored;
    // A failure here needs no check: the open inside write_png then fails and the fallback is
    // tried.
    fs::create_directories(folder, ignored);
    if (write_png(folder, png)) {
      return icon_path(folder);
    }
  }
  std::string scratch = "/tmp/quorvel-tray-XXXXXX";
  // mkdtemp must run first, because it turns the template into the real folder name that write_png
  // receives.
  if (::mkdtemp(scratch.data()) != nullptr && write_png(scratch, png)) {
    return icon_path(scratch);
  }
  return Error{"cannot write the tray icon"};
}

}  // namespace quorvel::tray
