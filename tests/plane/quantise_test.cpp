// The one quantisation of floats to integer samples (plane/quantise.h).
#include "plane/quantise.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace pyrclean;

// The 16-bit value is the sample times 257, which takes 255 to 65535. So 0.4999 becomes 128.47 and
// rounds to 128, while 0.5 becomes 128.5 and rounds up to 129.
TEST(Quantise, RoundsHalfUpAndClampsNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    unsigned eight, sixteen;
  } cases[] = {
      {-3.2f, 0, 0},       {0.0f, 0, 0},          {0.4999f, 0, 128},   {0.5f, 1, 129},
      {2.5f, 3, 643},      {1.0f, 1, 257},        {254.5f, 255, 65407}, {255.0f, 255, 65535},
      {300.0f, 255, 65535}, {nan, 0, 0},          {inf, 255, 65535},   {-inf, 0, 0},
      {-0.5f, 0, 0},       {1.0f / 257, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantise8(c.v), c.eight) << c.v;
    EXPECT_EQ(quantise16(c.v), c.sixteen) << c.v;
  }
  // Any range, as the Python module's integer arrays use it.
  EXPECT_EQ(quantise(4094.5, 4095.0), 4095u);
  // A negative value has to be clamped before the conversion to unsigned.
  EXPECT_EQ(quantise(-0.2, 4095.0), 0u);
}

TEST(Quantise, EveryStoredSampleComesBack) {
  // s / 257.0 is rounded to float, which near 255 is off by at most 2^-17. Times 257 that is about
  // 0.002, far below the half step that would change the sample.
  for (unsigned s = 0; s < 65536; ++s)
    ASSERT_EQ(quantise16(static_cast<float>(s / 257.0)), s) << s;
  for (unsigned s = 0; s < 256; ++s) ASSERT_EQ(quantise8(static_cast<float>(s)), s) << s;
}
