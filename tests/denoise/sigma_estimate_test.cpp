// The noise estimate: within a few percent on synthetic noise, and its refusals.
#include "denoise/sigma_estimate.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "app/noise.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

// White noise on a flat image, on the bundled kind of texture, and next to a blown-out area.
TEST(SigmaEstimate, WithinFivePercentOnSyntheticNoise) {
  const std::size_t n = 256;
  const struct {
    const char* what;
    std::size_t nc;
    bool texture, saturated_half;
    float sigma;
  } cases[] = {
      {"flat grey", 1, false, false, 2},     {"flat grey", 1, false, false, 30},
      {"flat colour", 3, false, false, 10},  {"textured grey", 1, true, false, 5},
      {"textured grey", 1, true, false, 20}, {"textured colour", 3, true, false, 5},
      {"textured colour", 3, true, false, 25}, {"half blown-out grey", 1, false, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.sigma));
    std::vector<float> image =
        c.texture ? testing_support::test_image(n, n, c.nc) : std::vector<float>(n * n * c.nc, 120.0f);
    addnoise_seeded(image.data(), static_cast<int>(image.size()), c.sigma, 7);
    if (c.saturated_half)
      for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n / 2; ++x) image[y * n + x] = 255.0f;
    const double estimate = estimate_sigma(image.data(), n, n, c.nc);
    EXPECT_NEAR(estimate, c.sigma, 0.05 * c.sigma);
  }
}

TEST(SigmaEstimate, DegenerateImages) {
  const std::vector<float> flat(64 * 48 * 3, 77.0f);
  EXPECT_EQ(estimate_sigma(flat.data(), 64, 48, 1), 0.0);
  EXPECT_EQ(estimate_sigma(flat.data(), 64, 48, 3), 0.0);
  EXPECT_EQ(estimate_sigma(flat.data(), 1, 64, 1), -1.0);
  EXPECT_EQ(estimate_sigma(flat.data(), 64, 1, 3), -1.0);
  EXPECT_EQ(estimate_sigma(flat.data(), 8, 8, 2), -1.0);
  // a 2 x 2 image is one block: the estimate is its own |d| / 0.6745
  const float one[4] = {10, 12, 13, 9};
  EXPECT_NEAR(estimate_sigma(one, 2, 2, 1), 3.0 / 0.6744897501960817, 1e-9);
  // a wholly clipped image falls back to all blocks
  std::vector<float> black(32 * 32, 0.0f);
  black[0] = 4.0f;
  EXPECT_EQ(estimate_sigma(black.data(), 32, 32, 1), 0.0);
}

}  // namespace
