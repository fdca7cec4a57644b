// The channel driver and the subband loop: sizes, parents, the untouched low-pass residual,
// progress output, thread-count independence and the noiseless case.
#include "denoise/engine.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/planes.h"

namespace {

using testing_support::max_abs_difference;

Matrix noisy_plane(int rows, int cols, float sigma, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, sigma);
  Matrix m(rows, std::vector<float>(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m[r][c] = 120.0f + 50.0f * std::sin(0.3f * c) * std::cos(0.2f * r) + ((r / 4 + c / 4) % 2) * 30.0f +
                noise(gen);
  return m;
}

Matrix white_spectrum(int rows, int cols) { return Matrix(rows, std::vector<float>(cols, 1.0f)); }

EngineOptions quiet(int threads = 0, EstimatorMode mode = ESTIMATOR_MAP) {
  EngineOptions o;
  o.progress = nullptr;
  o.threads = threads;
  o.mode = mode;
  return o;
}

TEST(ChannelDriver, PlaneKeepsItsSizeForEveryPaddingAndMargin) {
  const struct {
    int rows, cols, nsc, boundary;
  } cases[] = {
      {64, 64, 2, 1},  // no padding
      {48, 80, 3, 1},  // padding on both sides
      {37, 50, 2, 0},  // no margin: decomposed at the padded size
      {37, 50, 2, 1},  {5, 7, 1, 1}, {1, 1, 1, 1}, {1, 9, 1, 1}, {20, 3, 1, 0},
  };
  int block[2] = {3, 3};
  for (const auto& c : cases) {
    Matrix plane = noisy_plane(c.rows, c.cols, 10.0f, 1);
    denoi_BLS_GSM(plane, 10.0f, white_spectrum(c.rows, c.cols), block, 1, c.boundary, c.nsc, 4, quiet());
    ASSERT_EQ(static_cast<int>(plane.size()), c.rows) << c.rows << "x" << c.cols;
    for (const auto& row : plane) {
      ASSERT_EQ(static_cast<int>(row.size()), c.cols);
      for (float v : row) ASSERT_TRUE(std::isfinite(v)) << c.rows << "x" << c.cols;
    }
  }
}

TEST(ChannelDriver, DenoisesAndTheResultDoesNotDependOnTheThreadCount) {
  const Matrix clean = noisy_plane(96, 80, 0.0f, 1);
  const Matrix noisy = noisy_plane(96, 80, 15.0f, 7);
  int block[2] = {3, 3};
  for (EstimatorMode mode : {ESTIMATOR_MAP, ESTIMATOR_POSTERIOR}) {
    Matrix one = noisy, many = noisy;
    denoi_BLS_GSM(one, 15.0f, white_spectrum(96, 80), block, 1, 1, 3, 4, quiet(1, mode));
    denoi_BLS_GSM(many, 15.0f, white_spectrum(96, 80), block, 1, 1, 3, 4, quiet(7, mode));
    EXPECT_EQ(one, many) << "mode " << mode;
    double before = 0, after = 0;
    for (int r = 0; r < 96; ++r)
      for (int c = 0; c < 80; ++c) {
        before += std::pow(noisy[r][c] - clean[r][c], 2.0);
        after += std::pow(one[r][c] - clean[r][c], 2.0);
      }
    EXPECT_LT(after, 0.5 * before) << "mode " << mode;
  }
}

TEST(ChannelDriver, SigmaZeroReturnsTheInputUpToThePyramidRoundTrip) {
  const Matrix input = noisy_plane(40, 56, 5.0f, 3);
  Matrix plane = input;
  int block[2] = {3, 3};
  denoi_BLS_GSM(plane, 0.0f, white_spectrum(40, 56), block, 1, 1, 2, 4, quiet());
  EXPECT_LT(max_abs_difference(plane, input), 1e-3f);
}

TEST(SubbandLoop, ConstantPlaneKeepsItsLowPassResidual) {
  // Every band but the low-pass residual is zero; shrinking the residual would darken the plane.
  for (int parent : {0, 1}) {
    for (int nsc : {1, 3}) {
      Matrix plane(32, std::vector<float>(32, 100.0f));
      Matrix delta(32, std::vector<float>(32, 0.0f));
      delta[16][16] = 10.0f * 32.0f;
      int block[2] = {3, 3};
      decomp_reconst_full(plane, nsc, 4, block, delta, parent, quiet());
      EXPECT_LT(max_abs_difference(plane, Matrix(32, std::vector<float>(32, 100.0f))), 1e-3f)
          << "parent " << parent << " Nsc " << nsc;
    }
  }
}

TEST(SubbandLoop, PrintsEveryBandIndexOnce) {
  for (int nsc : {1, 3}) {
    Matrix plane = noisy_plane(32, 32, 10.0f, 5);
    Matrix delta(32, std::vector<float>(32, 0.0f));
    delta[16][16] = 10.0f * 32.0f;
    int block[2] = {3, 3};
    EngineOptions options = quiet(4);
    options.progress = std::tmpfile();
    decomp_reconst_full(plane, nsc, 4, block, delta, 1, options);
    std::rewind(options.progress);
    std::string text;
    for (int ch; (ch = std::fgetc(options.progress)) != EOF;) text += static_cast<char>(ch);
    std::fclose(options.progress);
    const int J = nsc * 4 + 2;
    std::vector<int> seen(J, 0);
    std::istringstream words(text);
    for (int index; words >> index;) {
      ASSERT_GE(index, 0);
      ASSERT_LT(index, J - 1) << "the low-pass residual is not processed";
      ++seen[index];
    }
    for (int i = 0; i < J - 1; ++i) EXPECT_EQ(seen[i], 1) << "band " << i;
    EXPECT_EQ(text.size() - text.find_last_not_of(' '), 2u) << "each index is followed by one blank";
  }
}

}  // namespace
