// The opponent colour transform: known pixels and the round trip.
#include "denoise/color.h"

#include <vector>

#include <gtest/gtest.h>

using namespace pyrclean;

namespace {

// Each inner brace pair makes a plane of one row and one column, so sample (0, 0) is the whole
// channel.
PlaneList one_pixel(float r, float g, float b) { return {{{r}}, {{g}}, {{b}}}; }

TEST(ColorTransform, KnownPixelsAndRoundTrip) {
  PlaneList grey = one_pixel(100, 100, 100);
  ColorTransform(grey, 1, 1, ColorDirection::to_opponent);
  // The sum is spelled out in float because the comparison is exact: a rounded literal could
  // differ in the last bit.
  EXPECT_EQ(grey[0](0, 0), 0.57735026f * 100 + 0.57735026f * 100 + 0.57735026f * 100);
  EXPECT_EQ(grey[1](0, 0), 0.0f);
  EXPECT_EQ(grey[2](0, 0), 0.0f);

  PlaneList red = one_pixel(1, 0, 0);
  ColorTransform(red, 1, 1, ColorDirection::to_opponent);
  // A pure red pixel reads off the first column of the matrix: 1/sqrt(3), 1/sqrt(2) and 1/sqrt(6).
  EXPECT_EQ(red[0](0, 0), 0.57735026f);
  EXPECT_EQ(red[1](0, 0), 0.70710677f);
  EXPECT_EQ(red[2](0, 0), 0.4082483f);

  PlaneList colours(3, Plane(4, 5));
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) colours[c](y, x) = static_cast<float>((37 * (c + 1) * (y * 5 + x)) % 256);
  PlaneList copy = colours;
  // Planes are built as rows by columns, 4 x 5, while the transform takes the width first.
  ColorTransform(copy, 5, 4, ColorDirection::to_opponent);
  ColorTransform(copy, 5, 4, ColorDirection::to_rgb);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_NEAR(copy[c](y, x), colours[c](y, x), 1e-4f);
}

}  // namespace
