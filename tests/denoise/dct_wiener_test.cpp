#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "denoise/dct_wiener.h"
#include "tests/support/planes.h"

using namespace pyrclean;

namespace {

using testing_support::random_plane;
using testing_support::max_abs_difference;

double rmse(const Plane& a, const Plane& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.rows(); ++i)
    for (size_t j = 0; j < a.cols(); ++j) s += std::pow(double(a(i, j)) - b(i, j), 2);
  return std::sqrt(s / double(a.size()));
}

// The 2-D DCT-II of the block of m at (y, x) by its defining double sum.
void direct_dct(const Plane& m, int y, int x, double out[64]) {
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0.0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
          s += m(y + r, x + c) * std::cos(M_PI * (2 * r + 1) * u / 16) *
               std::cos(M_PI * (2 * c + 1) * v / 16);
      out[u * 8 + v] = s * (u ? 0.5 : std::sqrt(0.125)) * (v ? 0.5 : std::sqrt(0.125));
    }
}

// The whole stage written out directly: inverse DCT by its defining sum, accumulation per block.
Plane direct_stage(const Plane& noisy, const Plane& pilot, double sigma) {
  const int rows = int(noisy.rows()), cols = int(noisy.cols());
  std::vector<double> sum(rows * cols, 0.0), weight(rows * cols, 0.0);
  for (int y = 0; y + 8 <= rows; ++y)
    for (int x = 0; x + 8 <= cols; ++x) {
      double Y[64], P[64], G[64], g2 = 0.0;
      direct_dct(noisy, y, x, Y);
      direct_dct(pilot, y, x, P);
      for (int k = 0; k < 64; ++k) {
        G[k] = k ? P[k] * P[k] / (P[k] * P[k] + sigma * sigma) : P[0] / Y[0];
        g2 += G[k] * G[k];
      }
      const double w = 1.0 / (sigma * sigma * g2 + 1e-12);
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          double s = 0.0;
          for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v)
              s += G[u * 8 + v] * Y[u * 8 + v] * (u ? 0.5 : std::sqrt(0.125)) *
                   (v ? 0.5 : std::sqrt(0.125)) * std::cos(M_PI * (2 * r + 1) * u / 16) *
                   std::cos(M_PI * (2 * c + 1) * v / 16);
          sum[(y + r) * cols + x + c] += w * s;
          weight[(y + r) * cols + x + c] += w;
        }
    }
  Plane out(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out(i, j) = float(sum[i * cols + j] / weight[i * cols + j]);
  return out;
}

// The stage one block at a time, in its order of addition: strips of 8 block rows, the even ones
// first, each row by row, left to right; every block through dct8x8_forward, the gains and
// dct8x8_inverse, its weighted samples added one by one.
Plane blockwise_stage(const Plane& noisy, const Plane& pilot, float sigma) {
  const int rows = int(noisy.rows()), cols = int(noisy.cols());
  const int blockRows = rows - 7, strips = (blockRows + 7) / 8;
  const float sigma2 = sigma * sigma;
  std::vector<double> sum(rows * cols, 0.0), weight(rows * cols, 0.0);
  for (int pass = 0; pass < 2; ++pass)
    for (int strip = pass; strip < strips; strip += 2)
      for (int y = strip * 8; y < std::min(blockRows, strip * 8 + 8); ++y)
        for (int x = 0; x + 8 <= cols; ++x) {
          float block[64], Y[64], P[64];
          for (int k = 0; k < 64; ++k) block[k] = noisy(y + k / 8, x + k % 8);
          dct8x8_forward(block, Y);
          for (int k = 0; k < 64; ++k) block[k] = pilot(y + k / 8, x + k % 8);
          dct8x8_forward(block, P);
          const float dcGain = Y[0] != 0.0f ? P[0] / Y[0] : 1.0f;
          float gainSquares = dcGain * dcGain;
          Y[0] = P[0];
          for (int k = 1; k < 64; ++k) {
            const float p2 = P[k] * P[k];
            const float gain = p2 + sigma2 > 0.0f ? p2 / (p2 + sigma2) : 0.0f;
            gainSquares += gain * gain;
            Y[k] *= gain;
          }
          const float w = 1.0f / (sigma2 * gainSquares + 1e-12f);
          dct8x8_inverse(Y, block);
          for (int k = 0; k < 64; ++k) {
            sum[(y + k / 8) * cols + x + k % 8] += double(w * block[k]);
            weight[(y + k / 8) * cols + x + k % 8] += double(w);
          }
        }
  Plane out(rows, cols);
  for (int i = 0; i < rows * cols; ++i) out.data()[i] = float(sum[i] / weight[i]);
  return out;
}

bool same_bits(const Plane& a, const Plane& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(DctWiener, BlockTransformIsOrthonormal) {
  // Column k of the 64 x 64 transform matrix is the transform of the k-th unit block.
  std::vector<std::vector<float>> T(64, std::vector<float>(64));
  for (int k = 0; k < 64; ++k) {
    float unit[64] = {};
    unit[k] = 1.0f;
    dct8x8_forward(unit, T[k].data());
  }
  for (int a = 0; a < 64; ++a)
    for (int b = 0; b < 64; ++b) {
      double dot = 0.0;
      for (int i = 0; i < 64; ++i) dot += double(T[a][i]) * T[b][i];
      ASSERT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6) << a << ", " << b;
    }
  // Samples up to 255: the float arithmetic keeps coefficients and samples to about 1e-7 of the
  // block's size.
  const Plane plane = random_plane(8, 8, 4);
  float block[64], coefficients[64], back[64];
  double expected[64];
  for (int i = 0; i < 64; ++i) block[i] = plane(i / 8, i % 8);
  dct8x8_forward(block, coefficients);
  direct_dct(plane, 0, 0, expected);
  dct8x8_inverse(coefficients, back);
  for (int i = 0; i < 64; ++i) {
    EXPECT_NEAR(coefficients[i], expected[i], 2e-4) << "coefficient " << i;
    EXPECT_NEAR(back[i], block[i], 1e-4) << "sample " << i;
  }
}

// Gains, the DC rule, the weights and the overlap-add against the stage written out directly,
// on one block and on planes where blocks overlap unevenly.
TEST(DctWiener, MatchesTheDirectComputation) {
  const struct {
    int rows, cols;
  } sizes[] = {{8, 8}, {11, 9}, {9, 20}};
  for (const auto& s : sizes) {
    const Plane noisy = random_plane(s.rows, s.cols, 1);
    Plane pilot = random_plane(s.rows, s.cols, 2);
    Plane out;
    dct_wiener(noisy, pilot, 30.0f, out, 2);
    EXPECT_LT(max_abs_difference(out, direct_stage(noisy, pilot, 30.0)), 1e-4f)
        << s.rows << " x " << s.cols;
  }
}

// Every instruction set and thread count gives the bits of the block-by-block arithmetic: widths
// that leave 0 to 7 blocks over a whole number of lanes, one strip and several (the last one
// short), flat zero regions (noisy DC 0) and a zero pilot region, with sigma 0 (AC gains 0/0).
TEST(DctWiener, BitsOfTheBlockByBlockArithmetic) {
  const struct {
    int rows, cols;
    float sigma;
  } cases[] = {{8, 8, 20.0f}, {9, 13, 20.0f}, {23, 10, 0.0f}, {40, 17, 25.0f},
               {16, 64, 20.0f}, {31, 15, 0.0f}, {12, 22, 5.0f}};
  for (const auto& c : cases) {
    Plane noisy = random_plane(c.rows, c.cols, 21), pilot = random_plane(c.rows, c.cols, 22);
    for (int y = 0; y < std::min(c.rows, 9); ++y)
      for (int x = 0; x < 8; ++x) {
        noisy(y, c.cols - 8 + x) = 0.0f;
        pilot(c.rows - 1 - y, x) = 0.0f;
      }
    const Plane expected = blockwise_stage(noisy, pilot, c.sigma);
    for (const SimdTarget target : simd_targets())
      for (const int threads : {1, 3}) {
        Plane out;
        dct_wiener(noisy, pilot, c.sigma, out, threads, target);
        EXPECT_TRUE(same_bits(out, expected))
            << c.rows << " x " << c.cols << ", sigma " << c.sigma << ", target "
            << int(target) << ", " << threads << " threads";
      }
  }
}

TEST(DctWiener, OwnPilotWithTinySigmaReturnsThePlane) {
  const Plane noisy = random_plane(37, 29, 5);
  Plane out;
  dct_wiener(noisy, noisy, 1e-6f, out, 4);
  const float error = max_abs_difference(out, noisy);
  EXPECT_LT(error, 1e-4f);
  std::printf("own pilot, sigma 1e-6: largest change %g on samples of 0-255\n", error);
  Plane inPlace = noisy;
  dct_wiener(inPlace, inPlace, 1e-6f, inPlace, 4);
  EXPECT_EQ(inPlace, out);
}

TEST(DctWiener, ZeroPilotGivesZero) {
  const Plane noisy = random_plane(20, 24, 6);
  Plane out;
  dct_wiener(noisy, Plane(20, 24, 0.0f), 25.0f, out, 3);
  EXPECT_EQ(out, Plane(20, 24, 0.0f));
}

TEST(DctWiener, ResultDoesNotDependOnTheThreadCount) {
  const Plane noisy = random_plane(70, 53, 7);
  const Plane pilot = random_plane(70, 53, 8);
  Plane single;
  dct_wiener(noisy, pilot, 20.0f, single, 1);
  for (const int threads : {2, 3, 8, 0}) {
    Plane several;
    dct_wiener(noisy, pilot, 20.0f, several, threads);
    EXPECT_EQ(several, single) << threads << " threads";
  }
}

// A smooth image with noise of deviation 20 and the clean image as pilot: the stage takes most
// of the noise away.
TEST(DctWiener, CleanPilotRemovesMostOfTheNoise) {
  const int rows = 64, cols = 48;
  const float sigma = 20.0f;
  Plane clean(rows, cols), noisy = clean;
  std::mt19937 generator(10);
  std::normal_distribution<float> noise(0.0f, sigma);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      clean(y, x) = float(128 + 60 * std::sin(0.15 * x) * std::cos(0.1 * y) + 0.5 * y);
      noisy(y, x) = clean(y, x) + noise(generator);
    }
  Plane out;
  dct_wiener(noisy, clean, sigma, out, 0);
  const double before = rmse(noisy, clean), after = rmse(out, clean);
  EXPECT_LT(after, 0.25 * before);
  std::printf("smooth image, sigma 20, clean pilot: RMSE %.3f -> %.3f\n", before, after);
}

TEST(DctWiener, SmallPlanesAndMismatchedInput) {
  for (const auto& shape : {std::pair<int, int>{7, 30}, {30, 7}, {1, 1}}) {
    const Plane pilot = random_plane(shape.first, shape.second, 11);
    Plane out;
    dct_wiener(random_plane(shape.first, shape.second, 12), pilot, 10.0f, out, 1);
    EXPECT_EQ(out, pilot) << shape.first << " x " << shape.second;
  }
  const Plane plane = random_plane(16, 16, 13);
  Plane out = random_plane(3, 3, 14);
  const Plane before = out;
  EXPECT_THROW(dct_wiener(plane, random_plane(16, 15, 1), 10.0f, out, 1), std::invalid_argument);
  EXPECT_THROW(dct_wiener(plane, random_plane(15, 16, 1), 10.0f, out, 1), std::invalid_argument);
  EXPECT_THROW(dct_wiener(Plane(), Plane(), 10.0f, out, 1), std::invalid_argument);
  EXPECT_EQ(out, before);
}

}  // namespace
