#include "tray/tray_icon.hpp"

#include <gtest/gtest.h>

namespace quorvel::tray {
namespace {

std::uint8_t alpha(const IconPixels& pixels, int row, int column) {
  return pixels[(static_cast<std::size_t>(row) * kIconSize + static_cast<std::size_t>(column)) * 4 +
                3];
}

TEST(TrayIconTest, MaskIsBlackWithCornersTransparent) {
  const IconPixels icon = make_icon();
  for (std::size_t at = 0; at < icon.size(); at += 4) {
    ASSERT_EQ(icon[at] | icon[at + 1] | icon[at + 2], 0) << "pixel byte " << at;
  }
  for (auto [row, column] : {std::pair{0, 0}, {0, 21}, {21, 0}, {21, 21}}) {
    EXPECT_EQ(alpha(icon, row, column), 0) << row << "," << column;
  }
}

TEST(TrayIconTest, MaskAlphaMatchesIndependentSupersampling) {
  // Computed apart from this code, in double precision, at pixels whose nine samples all
  // lie clear of every edge: alpha = (samples inside the ring) * 255 / 9, rounded down.
  struct Case {
    int row, column, alpha;
  };
  constexpr Case kCases[] = {
      {10, 1, 198},  // the ring's left corner: 7 of 9 samples, partial
      {10, 0, 0},   {10, 2, 255}, {2, 10, 170},
      {5, 10, 85},  {6, 6, 226},  {2, 5, 28},  // a single sample
      {17, 17, 56}, {10, 10, 0},               // the hole
  };
  const IconPixels icon = make_icon();
  for (const Case& c : kCases) {
    EXPECT_EQ(alpha(icon, c.row, c.column), c.alpha) << c.row << "," << c.column;
  }
  int covered = 0;
  for (int row = 0; row < kIconSize; ++row) {
    for (int column = 0; column < kIconSize; ++column) {
      covered += alpha(icon, row, column) > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(covered, 196);
}

TEST(TrayIconTest, BothImagesAreMirrorSymmetricBothWays) {
  const IconPixels mask = make_icon();
  for (const IconPixels& icon : {mask, panel_icon(mask)}) {
    for (int row = 0; row < kIconSize; ++row) {
      for (int column = 0; column < kIconSize; ++column) {
        const int mirrored_row = kIconSize - 1 - row;
        const int mirrored_column = kIconSize - 1 - column;
        ASSERT_EQ(alpha(icon, row, column), alpha(icon, row, mirrored_column))
            << row << "," << column;
        ASSERT_EQ(alpha(icon, row, column), alpha(icon, mirrored_row, column))
            << row << "," << column;
      }
    }
  }
}

TEST(TrayIconTest, PanelIconIsALightRingWithADarkRim) {
  const IconPixels mask = make_icon();
  const IconPixels shown = panel_icon(mask);
  auto grey = [&](int row, int column) {
    return shown[(static_cast<std::size_t>(row) * kIconSize + static_cast<std::size_t>(column)) *
                 4];
  };
  EXPECT_EQ(alpha(shown, 10, 2), 255);
  EXPECT_GT(grey(10, 2), 0xC0);                        // fully covered by the ring: light
  EXPECT_EQ(alpha(shown, 10, 0), alpha(mask, 10, 1));  // the rim takes its neighbour's coverage
  EXPECT_LT(grey(10, 0), 0x40);                        // just outside the ring: the dark rim
  EXPECT_EQ(alpha(shown, 10, 10), 0);                  // the hole stays clear, rim included
  EXPECT_EQ(alpha(shown, 0, 0), 0);
  for (int row = 0; row < kIconSize; ++row) {
    for (int column = 0; column < kIconSize; ++column) {
      ASSERT_GE(alpha(shown, row, column), alpha(mask, row, column));
    }
  }
}

}  // namespace
}  // namespace quorvel::tray
