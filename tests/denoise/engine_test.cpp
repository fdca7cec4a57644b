// The channel driver and the subband loop: sizes, parents, the untouched low-pass residual,
// progress reports, thread-count independence and the noiseless case.
#include "denoise/engine.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/gsm.h"
#include "tests/denoise/gsm_band_reference.h"
#include "pyramid/highpass_split.h"
#include "pyramid/steerable_pyramid.h"
#include "tests/support/planes.h"

using namespace pyrclean;

namespace {

using testing_support::max_abs_difference;

Plane noisy_plane(int rows, int cols, float sigma, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, sigma);
  Plane m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m(r, c) = 120.0f + 50.0f * std::sin(0.3f * c) * std::cos(0.2f * r) + ((r / 4 + c / 4) % 2) * 30.0f +
                noise(gen);
  return m;
}

Plane white_spectrum(int rows, int cols) { return Plane(rows, cols, 1.0f); }

EngineOptions with_threads(int threads) {
  EngineOptions o;
  o.threads = threads;
  return o;
}

// The named methods' pyramids: fast's (which best fuses with another estimate, the engine's
// part the same) and the classic layout in both selection rules.
std::vector<Method> named() {
  std::vector<Method> pyramids;
  for (const Method& m : methods())
    if (!m.nonlocal_fusion) pyramids.push_back(m);
  return pyramids;
}

// The oriented high-pass layout alone, with 4 and 8 orientations.
std::vector<Method> layouts() {
  Method oriented4 = *find_method("map");
  oriented4.name = "oriented 4";
  oriented4.oriented_highpass = true;
  Method oriented8 = oriented4;
  oriented8.name = "oriented 8";
  oriented8.orientations = 8;
  return {*find_method("map"), oriented4, oriented8};
}

Method without_margin(Method m) {
  m.mirrored_margin = false;
  return m;
}

Method without_parent(Method m) {
  m.parent = false;
  return m;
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
  for (const Method& named_method : named())
    for (const auto& c : cases) {
      const Method m = c.boundary ? named_method : without_margin(named_method);
      Plane plane = noisy_plane(c.rows, c.cols, 10.0f, 1);
      denoi_BLS_GSM(plane, 10.0f, white_spectrum(c.rows, c.cols), m, c.nsc);
      ASSERT_EQ(static_cast<int>(plane.rows()), c.rows) << c.rows << "x" << c.cols << " " << m.name;
      ASSERT_EQ(static_cast<int>(plane.cols()), c.cols);
      for (std::size_t k = 0; k < plane.size(); ++k)
        ASSERT_TRUE(std::isfinite(plane.data()[k])) << c.rows << "x" << c.cols << " " << m.name;
    }
}

TEST(ChannelDriver, DenoisesAndTheResultDoesNotDependOnTheThreadCount) {
  const Plane clean = noisy_plane(96, 80, 0.0f, 1);
  const Plane noisy = noisy_plane(96, 80, 15.0f, 7);
  std::vector<double> errors;
  for (const Method& m : named()) {
    Plane one = noisy, many = noisy;
    denoi_BLS_GSM(one, 15.0f, white_spectrum(96, 80), m, 3, with_threads(1));
    denoi_BLS_GSM(many, 15.0f, white_spectrum(96, 80), m, 3, with_threads(7));
    EXPECT_EQ(one, many) << m.name;
    double before = 0, after = 0;
    for (int r = 0; r < 96; ++r)
      for (int c = 0; c < 80; ++c) {
        before += std::pow(noisy(r, c) - clean(r, c), 2.0);
        after += std::pow(one(r, c) - clean(r, c), 2.0);
      }
    EXPECT_LT(after, 0.5 * before) << m.name;
    errors.push_back(after);
  }
  std::printf("squared error fast %.0f, posterior %.0f, map %.0f\n", errors[0], errors[1],
              errors[2]);
  EXPECT_LT(errors[0], errors[1]) << "the fast method improves on the posterior";
}

// A record of noise covariances kept across calls gives every call the floats of a call without
// it: reused when the noise is the same (and then no noise pyramid is built), measured anew when
// sigma, the plane size or the spectrum differ; measured ahead, the same. The filter sets kept
// alongside, shared by calls of other thread counts, change nothing either.
TEST(ChannelDriver, NoiseCovariancesReusedAcrossCallsChangeNothing) {
  const struct {
    int rows, cols;
    float sigma, spectrumValue;
    bool reused;
  } calls[] = {{48, 40, 12.0f, 1.0f, false}, {48, 40, 12.0f, 1.0f, true},
               {48, 40, 20.0f, 1.0f, false}, {40, 48, 20.0f, 1.0f, false},
               {40, 48, 20.0f, 2.0f, false}, {40, 48, 20.0f, 2.0f, true}};
  for (const Method& m : named()) {
    NoiseCovariances record;
    PyramidFilters filters;
    unsigned seed = 11;
    for (const auto& c : calls) {
      const Plane noisy = noisy_plane(c.rows, c.cols, c.sigma, ++seed);
      const Plane spectrum(c.rows, c.cols, c.spectrumValue);
      Plane alone = noisy, shared = noisy;
      denoi_BLS_GSM(alone, c.sigma, spectrum, m, 2);
      EngineOptions options;
      EngineTiming timing;
      options.noise_cache = &record;
      options.filters = &filters;
      options.threads = 1 + static_cast<int>(seed % 3);
      options.timing = &timing;
      denoi_BLS_GSM(shared, c.sigma, spectrum, m, 2, options);
      EXPECT_EQ(shared, alone) << m.name << " call " << seed;
      EXPECT_EQ(timing.noise_pyramid == 0.0, c.reused) << m.name << " call " << seed;
    }
    // Measured ahead for a size and a sigma (as a tiled run does for its tiles): a call of that
    // size finds them, one of another size measures its own.
    NoiseCovariances ahead;
    const Plane white(48, 40, 1.0f);
    EngineOptions measuring;
    measuring.threads = 3;
    measuring.noise_cache = &ahead;
    measure_noise_covariances(48, 40, 12.0f, white, m, 2, measuring);
    for (const int cols : {40, 41}) {
      const Plane noisy = noisy_plane(48, cols, 12.0f, 5);
      Plane alone = noisy, shared = noisy;
      denoi_BLS_GSM(alone, 12.0f, white, m, 2);
      EngineOptions options;
      EngineTiming timing;
      options.noise_cache = &ahead;
      options.timing = &timing;
      denoi_BLS_GSM(shared, 12.0f, white, m, 2, options);
      EXPECT_EQ(shared, alone) << m.name << " " << cols << " columns";
      EXPECT_EQ(timing.noise_pyramid == 0.0, cols == 40) << m.name << " " << cols << " columns";
    }
  }
}

TEST(ChannelDriver, SigmaZeroReturnsTheInputUpToThePyramidRoundTrip) {
  const Plane input = noisy_plane(40, 56, 5.0f, 3);
  for (const Method& m : named()) {
    Plane plane = input;
    denoi_BLS_GSM(plane, 0.0f, white_spectrum(40, 56), m, 2);
    EXPECT_LT(max_abs_difference(plane, input), 1e-3f) << m.name;
  }
}

TEST(SubbandLoop, ConstantPlaneKeepsItsLowPassResidual) {
  // Every band but the low-pass residual is zero; shrinking the residual would darken the plane.
  for (const Method& m : layouts())
    for (int parent : {0, 1})
      for (int nsc : {1, 3}) {
        Plane plane(32, 32, 100.0f);
        Plane delta(32, 32, 0.0f);
        delta(16, 16) = 10.0f * 32.0f;
        decomp_reconst_full(plane, parent ? m : without_parent(m), nsc, delta);
        EXPECT_LT(max_abs_difference(plane, Plane(32, 32, 100.0f)), 1e-3f)
            << m.name << " parent " << parent << " Nsc " << nsc;
      }
}

TEST(SubbandLoop, ReportsEveryBandOnceAndCountsInOrder) {
  for (const Method& m : layouts())
    for (int nsc : {1, 3}) {
      Plane plane = noisy_plane(32, 32, 10.0f, 5);
      Plane delta(32, 32, 0.0f);
      delta(16, 16) = 10.0f * 32.0f;
      EngineOptions options = with_threads(4);
      std::vector<int> bands, done, totals;
      options.on_band = [&](int band, int d, int total) {
        bands.push_back(band);
        done.push_back(d);
        totals.push_back(total);
      };
      decomp_reconst_full(plane, m, nsc, delta, options);
      // The low-pass residual is last in both layouts and is not processed.
      const int J = m.oriented_highpass ? (nsc + 1) * m.orientations + 1 : nsc * m.orientations + 2;
      std::vector<int> seen(J, 0);
      for (int index : bands) {
        ASSERT_GE(index, 0);
        ASSERT_LT(index, J - 1) << "the low-pass residual is not processed";
        ++seen[index];
      }
      for (int i = 0; i < J - 1; ++i) EXPECT_EQ(seen[i], 1) << m.name << " band " << i;
      for (std::size_t k = 0; k < done.size(); ++k) {
        EXPECT_EQ(done[k], static_cast<int>(k) + 1) << m.name;
        EXPECT_EQ(totals[k], J - 1) << m.name;
      }
    }
}

// The subband loop in the oriented high-pass layout against the loop written out band by band
// with the public pieces: copies of every band and its noise band scaled by f, the parent pair
// of oriented_layout_parent (expanded where it says so, the noise parent scaled by the band's f),
// the estimator on each band and the reconstruction from the oriented layout.
TEST(SubbandLoop, OrientedLayoutIsTheBandByBandComputation) {
  const int rows = 64, cols = 48, Nsc = 2;
  int block[2] = {3, 3};
  const Plane plane = noisy_plane(rows, cols, 10.0f, 9);
  Plane delta(rows, cols, 0.0f);
  delta(rows / 2, cols / 2) = 10.0f * std::sqrt(float(rows * cols));
  for (const int Nor : {4, 8}) {
    Method method = *find_method("map");
    method.orientations = Nor;
    method.rule = PositionRule::log_posterior;
    method.oriented_highpass = true;
    Plane engine = plane;
    decomp_reconst_full(engine, method, Nsc, delta, with_threads(3));

    const HighpassSplitFilters filters = highpass_split_filters(Nor, rows, cols);
    const PyramidSetup setup(Nsc, Nor, rows, cols);
    PlaneList image, noise;
    build_oriented_pyramid(plane, image, setup, filters);
    build_oriented_pyramid(delta, noise, setup, filters);
    PlaneList estimates = image;
    for (int i = 0; i + 1 < int(image.size()); ++i) {
      const int r = int(image[i].rows()), c = int(image[i].cols());
      const float f = sqrtf((float(r) - 2) * (float(c) - 2) / (float(c) * float(r)));
      Plane n = noise[i];
      for (std::size_t k = 0; k < n.size(); ++k) n.data()[k] *= f;
      const OrientedParent p = oriented_layout_parent(i, Nsc, Nor);
      Plane parent, noiseParent;
      if (p.band >= 0) {
        parent = image[p.band];
        noiseParent = noise[p.band];
        if (p.expand) {
          expand(parent);
          expand(noiseParent);
        }
        for (int y = 0; y < r; ++y)
          for (int x = 0; x < c; ++x) noiseParent(y, x) *= f;
      }
      denoi_BLS_GSM_band(estimates[i], parent, block, n, noiseParent, p.band >= 0 ? 1 : 0,
                         PositionRule::log_posterior);
    }
    Plane reference(rows, cols);
    recon_oriented_pyramid(reference, estimates, setup, filters);
    EXPECT_EQ(engine, reference) << "Nor " << Nor;
  }
}

}  // namespace
