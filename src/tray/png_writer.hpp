#pragma once
// Encodes RGBA pixels as a PNG file's bytes: 8 bits per channel, no interlace, the image
// data in stored (uncompressed) deflate blocks. Small icons need nothing more, and the
// tray then needs no compression library. Pure; safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::tray {

// `rgba` holds width * height * 4 bytes, rows top to bottom.
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace quorvel::tray
