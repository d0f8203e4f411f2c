#include "tray/tray_icon.hpp"

#include <algorithm>

namespace quorvel::tray {
namespace {

struct Point {
  float x;
  float y;
};

using Hexagon = std::array<Point, 6>;

// Centre (10.5, 10.5), flat top and bottom; the half-heights are the corner distances
// times sqrt(3)/2, rounded.
constexpr Hexagon kOuter = {{{0.5F, 10.5F},
                             {5.5F, 1.84F},
                             {15.5F, 1.84F},
                             {20.5F, 10.5F},
                             {15.5F, 19.16F},
                             {5.5F, 19.16F}}};
constexpr Hexagon kInner = {{{3.9F, 10.5F},
                             {7.2F, 4.78F},
                             {13.8F, 4.78F},
                             {17.1F, 10.5F},
                             {13.8F, 16.22F},
                             {7.2F, 16.22F}}};

// Inside or on the boundary: the edge equations do not disagree in sign.
bool inside_or_on(const Hexagon& hexagon, Point p) {
  bool any_positive = false;
  bool any_negative = false;
  for (std::size_t i = 0; i < hexagon.size(); ++i) {
    const Point a = hexagon[i];
    const Point b = hexagon[(i + 1) % hexagon.size()];
    const float side = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    any_positive = any_positive || side > 0.0F;
    any_negative = any_negative || side < 0.0F;
  }
  return !(any_positive && any_negative);
}

std::size_t offset(int row, int column) {
  return (static_cast<std::size_t>(row) * kIconSize + static_cast<std::size_t>(column)) * 4;
}

}  // namespace

IconPixels make_icon() {
  IconPixels pixels{};
  constexpr float kThird = 1.0F / 3.0F;
  constexpr std::array<float, 3> kSteps = {-kThird, 0.0F, kThird};
  for (int row = 0; row < kIconSize; ++row) {
    for (int column = 0; column < kIconSize; ++column) {
      int samples = 0;
      for (float dy : kSteps) {
        for (float dx : kSteps) {
          const Point p{static_cast<float>(column) + dx, static_cast<float>(row) + dy};
          // A point on the inner boundary belongs to the hole, not to the ring.
          if (inside_or_on(kOuter, p) && !inside_or_on(kInner, p)) {
            ++samples;
          }
        }
      }
      if (samples > 0) {
        pixels[offset(row, column) + 3] = static_cast<std::uint8_t>(samples * 255 / 9);
      }
    }
  }
  return pixels;
}

IconPixels panel_icon(const IconPixels& mask) {
  constexpr float kRing = 0xF0;  // light grey fill
  constexpr float kRim = 0x20;   // dark grey rim
  IconPixels pixels{};
  for (int row = 0; row < kIconSize; ++row) {
    for (int column = 0; column < kIconSize; ++column) {
      // The rim is the ring grown by one pixel: the strongest coverage around.
      std::uint8_t grown = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int r = row + dy;
          const int c = column + dx;
          if (r >= 0 && r < kIconSize && c >= 0 && c < kIconSize) {
            grown = std::max(grown, mask[offset(r, c) + 3]);
          }
        }
      }
      const float ring = static_cast<float>(mask[offset(row, column) + 3]) / 255.0F;
      const float rim =
          static_cast<float>(grown) / 255.0F * (1.0F - ring);  // the rim shows beneath the ring
      const float alpha = ring + rim;
      if (alpha <= 0.0F) {
        continue;
      }
      const float grey = (kRing * ring + kRim * rim) / alpha;
      const auto at = offset(row, column);
      // Both are at least 0, where adding a half and truncating rounds to nearest.
      pixels[at] = pixels[at + 1] = pixels[at + 2] =
          static_cast<std::uint8_t>(grey + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
      pixels[at + 3] =
          static_cast<std::uint8_t>(alpha * 255.0F + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
    }
  }
  return pixels;
}

}  // namespace quorvel::tray
