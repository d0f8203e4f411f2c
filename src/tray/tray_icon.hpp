#pragma once
// The tray's icon, drawn from pixels: a hexagonal ring, anti-aliased by 3 x 3
// supersampling. Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::tray {

inline constexpr int kIconSize = 22;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSize} * kIconSize * 4;

// 8-bit RGBA, rows top to bottom.
using IconPixels = std::array<std::uint8_t, kIconBytes>;

// The ring as a mask: every pixel black, the alpha its coverage (k samples of 9 give
// k * 255 / 9, rounded down).
IconPixels make_icon();

// What the panel shows. A Linux panel has no "template image" that recolours a mask to
// the panel's own colour, and a black mask vanishes on a dark panel: the ring is drawn
// light with a dark rim one pixel wide, so it reads on light and dark panels alike.
IconPixels panel_icon(const IconPixels& mask);

}  // namespace quorvel::tray
