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

#include "pyramid/highpass_split.h"
#include "pyramid/steerable_pyramid.h"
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

// The classic layout in both selection modes, and pyrdenoise's best method: 8 orientations, the
// oriented high-pass layout, the log-domain rule and the second stage.
struct Method {
  const char* name;
  int Nor;
  EngineOptions options;
};

std::vector<Method> methods(int threads = 0) {
  EngineOptions best = quiet(threads, ESTIMATOR_BEST);
  best.oriented_highpass = true;
  best.second_stage = true;
  return {{"map", 4, quiet(threads, ESTIMATOR_MAP)},
          {"posterior", 4, quiet(threads, ESTIMATOR_POSTERIOR)},
          {"best", 8, best}};
}

// The oriented high-pass layout alone, with 4 and 8 orientations.
std::vector<Method> layouts() {
  EngineOptions oriented = quiet();
  oriented.oriented_highpass = true;
  return {{"classic", 4, quiet()}, {"oriented 4", 4, oriented}, {"oriented 8", 8, oriented}};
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
  for (const Method& m : methods())
    for (const auto& c : cases) {
      Matrix plane = noisy_plane(c.rows, c.cols, 10.0f, 1);
      denoi_BLS_GSM(plane, 10.0f, white_spectrum(c.rows, c.cols), block, 1, c.boundary, c.nsc,
                    m.Nor, m.options);
      ASSERT_EQ(static_cast<int>(plane.size()), c.rows) << c.rows << "x" << c.cols << " " << m.name;
      for (const auto& row : plane) {
        ASSERT_EQ(static_cast<int>(row.size()), c.cols);
        for (float v : row) ASSERT_TRUE(std::isfinite(v)) << c.rows << "x" << c.cols << " " << m.name;
      }
    }
}

TEST(ChannelDriver, DenoisesAndTheResultDoesNotDependOnTheThreadCount) {
  const Matrix clean = noisy_plane(96, 80, 0.0f, 1);
  const Matrix noisy = noisy_plane(96, 80, 15.0f, 7);
  int block[2] = {3, 3};
  const std::vector<Method> single = methods(1), several = methods(7);
  std::vector<double> errors;
  for (size_t k = 0; k < single.size(); ++k) {
    Matrix one = noisy, many = noisy;
    denoi_BLS_GSM(one, 15.0f, white_spectrum(96, 80), block, 1, 1, 3, single[k].Nor,
                  single[k].options);
    denoi_BLS_GSM(many, 15.0f, white_spectrum(96, 80), block, 1, 1, 3, several[k].Nor,
                  several[k].options);
    EXPECT_EQ(one, many) << single[k].name;
    double before = 0, after = 0;
    for (int r = 0; r < 96; ++r)
      for (int c = 0; c < 80; ++c) {
        before += std::pow(noisy[r][c] - clean[r][c], 2.0);
        after += std::pow(one[r][c] - clean[r][c], 2.0);
      }
    EXPECT_LT(after, 0.5 * before) << single[k].name;
    errors.push_back(after);
  }
  std::printf("squared error map %.0f, posterior %.0f, best %.0f\n", errors[0], errors[1],
              errors[2]);
  EXPECT_LT(errors[2], errors[1]) << "the best method improves on the posterior";
}

// A record of noise covariances kept across calls gives every call the floats of a call without
// it: reused when the noise is the same (and then no noise pyramid is built), measured anew when
// sigma, the plane size or the spectrum differ.
TEST(ChannelDriver, NoiseCovariancesReusedAcrossCallsChangeNothing) {
  int block[2] = {3, 3};
  const struct {
    int rows, cols;
    float sigma, spectrumValue;
    bool reused;
  } calls[] = {{48, 40, 12.0f, 1.0f, false}, {48, 40, 12.0f, 1.0f, true},
               {48, 40, 20.0f, 1.0f, false}, {40, 48, 20.0f, 1.0f, false},
               {40, 48, 20.0f, 2.0f, false}, {40, 48, 20.0f, 2.0f, true}};
  for (const Method& m : methods()) {
    NoiseCovariances record;
    unsigned seed = 11;
    for (const auto& c : calls) {
      const Matrix noisy = noisy_plane(c.rows, c.cols, c.sigma, ++seed);
      const Matrix spectrum(c.rows, std::vector<float>(c.cols, c.spectrumValue));
      Matrix alone = noisy, shared = noisy;
      denoi_BLS_GSM(alone, c.sigma, spectrum, block, 1, 1, 2, m.Nor, m.options);
      EngineOptions options = m.options;
      EngineTiming timing;
      options.noise_cache = &record;
      options.timing = &timing;
      denoi_BLS_GSM(shared, c.sigma, spectrum, block, 1, 1, 2, m.Nor, options);
      EXPECT_EQ(shared, alone) << m.name << " call " << seed;
      EXPECT_EQ(timing.noise_pyramid == 0.0, c.reused) << m.name << " call " << seed;
    }
  }
}

TEST(ChannelDriver, SigmaZeroReturnsTheInputUpToThePyramidRoundTrip) {
  const Matrix input = noisy_plane(40, 56, 5.0f, 3);
  int block[2] = {3, 3};
  for (const Method& m : methods()) {
    Matrix plane = input;
    denoi_BLS_GSM(plane, 0.0f, white_spectrum(40, 56), block, 1, 1, 2, m.Nor, m.options);
    EXPECT_LT(max_abs_difference(plane, input), 1e-3f) << m.name;
  }
}

TEST(SubbandLoop, ConstantPlaneKeepsItsLowPassResidual) {
  // Every band but the low-pass residual is zero; shrinking the residual would darken the plane.
  for (const Method& m : layouts())
    for (int parent : {0, 1})
      for (int nsc : {1, 3}) {
        Matrix plane(32, std::vector<float>(32, 100.0f));
        Matrix delta(32, std::vector<float>(32, 0.0f));
        delta[16][16] = 10.0f * 32.0f;
        int block[2] = {3, 3};
        decomp_reconst_full(plane, nsc, m.Nor, block, delta, parent, m.options);
        EXPECT_LT(max_abs_difference(plane, Matrix(32, std::vector<float>(32, 100.0f))), 1e-3f)
            << m.name << " parent " << parent << " Nsc " << nsc;
      }
}

TEST(SubbandLoop, PrintsEveryBandIndexOnce) {
  for (const Method& m : layouts())
    for (int nsc : {1, 3}) {
      Matrix plane = noisy_plane(32, 32, 10.0f, 5);
      Matrix delta(32, std::vector<float>(32, 0.0f));
      delta[16][16] = 10.0f * 32.0f;
      int block[2] = {3, 3};
      EngineOptions options = m.options;
      options.threads = 4;
      options.progress = std::tmpfile();
      decomp_reconst_full(plane, nsc, m.Nor, block, delta, 1, options);
      std::rewind(options.progress);
      std::string text;
      for (int ch; (ch = std::fgetc(options.progress)) != EOF;) text += static_cast<char>(ch);
      std::fclose(options.progress);
      // The low-pass residual is last in both layouts.
      const int J = m.options.oriented_highpass ? (nsc + 1) * m.Nor + 1 : nsc * m.Nor + 2;
      std::vector<int> seen(J, 0);
      std::istringstream words(text);
      for (int index; words >> index;) {
        ASSERT_GE(index, 0);
        ASSERT_LT(index, J - 1) << "the low-pass residual is not processed";
        ++seen[index];
      }
      for (int i = 0; i < J - 1; ++i) EXPECT_EQ(seen[i], 1) << m.name << " band " << i;
      EXPECT_EQ(text.size() - text.find_last_not_of(' '), 2u) << "each index is followed by one blank";
    }
}

// The subband loop in the oriented high-pass layout against the loop written out band by band
// with the public pieces: copies of every band and its noise band scaled by f, the parent pair
// of oriented_layout_parent (expanded where it says so, the noise parent scaled by the band's f),
// the estimator on each band, the merge back and the reconstruction.
TEST(SubbandLoop, OrientedLayoutIsTheBandByBandComputation) {
  const int rows = 64, cols = 48, Nsc = 2;
  int block[2] = {3, 3};
  const Matrix plane = noisy_plane(rows, cols, 10.0f, 9);
  Matrix delta(rows, std::vector<float>(cols, 0.0f));
  delta[rows / 2][cols / 2] = 10.0f * std::sqrt(float(rows * cols));
  for (const int Nor : {4, 8}) {
    EngineOptions options = quiet(3, ESTIMATOR_BEST);
    options.oriented_highpass = true;
    Matrix engine = plane;
    decomp_reconst_full(engine, Nsc, Nor, block, delta, 1, options);

    const HighpassSplitFilters filters = highpass_split_filters(Nor, rows, cols);
    MatrixList image, noise;
    buildFullSFpyr2(plane, image, Nsc, Nor, rows, cols);
    buildFullSFpyr2(delta, noise, Nsc, Nor, rows, cols);
    to_oriented_highpass_layout(image, filters);
    to_oriented_highpass_layout(noise, filters);
    MatrixList estimates = image;
    for (int i = 0; i + 1 < int(image.size()); ++i) {
      const int r = int(image[i].size()), c = int(image[i][0].size());
      const float f = sqrtf((float(r) - 2) * (float(c) - 2) / (float(c) * float(r)));
      Matrix n = noise[i];
      for (auto& row : n)
        for (float& v : row) v *= f;
      const OrientedParent p = oriented_layout_parent(i, Nsc, Nor);
      Matrix parent, noiseParent;
      if (p.band >= 0) {
        parent = image[p.band];
        noiseParent = noise[p.band];
        if (p.expand) {
          expand(parent);
          expand(noiseParent);
        }
        for (int y = 0; y < r; ++y)
          for (int x = 0; x < c; ++x) noiseParent[y][x] *= f;
      }
      denoi_BLS_GSM_band(estimates[i], parent, block, n, noiseParent, p.band >= 0 ? 1 : 0,
                         ESTIMATOR_BEST);
    }
    to_classic_layout(estimates, filters);
    Matrix reference(rows, std::vector<float>(cols));
    reconFullSFpyr2(reference, estimates, Nsc, Nor, rows, cols);
    EXPECT_EQ(engine, reference) << "Nor " << Nor;
  }
}

}  // namespace
