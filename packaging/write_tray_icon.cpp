// Writes the tray's icon, the very pixels the panel shows, as a PNG file to the path
// given: the Debian package installs it in the icon theme for the application menu.

#include <cstdio>

#include "base/unique_fd.hpp"
#include "tray/png_writer.hpp"
#include "tray/tray_icon.hpp"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace quorvel::tray;
  if (argc != 2) {
    std::fputs("usage: write_tray_icon PATH\n", stderr);
    return 2;
  }
  const IconPixels pixels = panel_icon(make_icon());
  const auto png = encode_png(pixels, kIconSize, kIconSize);
  const quorvel::UniqueFd file(::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file || ::write(file.get(), png.data(), png.size()) != static_cast<ssize_t>(png.size())) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
