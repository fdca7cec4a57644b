// Tests of the subband estimator and its neighbourhood helpers: geometry, cov, boundary_handling
// and the stages composed on one band on degenerate and synthetic Gaussian-scale-mixture bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "denoise/gsm.h"
#include "denoise/gsm_kernel.h"
#include "denoise/smallmat.h"
#include "tests/denoise/gsm_band_reference.h"
#include "tests/support/gsm_reference.h"

using namespace pyrclean;
using testing_support::first_max_index;

namespace pyrclean {

// Names a rule in failure messages.
std::ostream& operator<<(std::ostream& out, PositionRule rule) {
  return out << (rule == PositionRule::map ? "map"
                 : rule == PositionRule::posterior ? "posterior" : "log-posterior");
}

}  // namespace pyrclean

namespace {

int kBlock[2] = {3, 3};
const PositionRule kModes[] = {PositionRule::map, PositionRule::posterior,
                               PositionRule::log_posterior};

Plane filled(int rows, int cols, float value) {
  return Plane(rows, cols, value);
}

Plane gaussian_plane(int rows, int cols, std::mt19937& rng, double deviation = 1.0) {
  std::normal_distribution<double> normal(0.0, deviation);
  Plane m = filled(rows, cols, 0.0f);
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = static_cast<float>(normal(rng));
  return m;
}

double mse(const Plane& a, const Plane& b) {
  double sum = 0.0;
  for (size_t k = 0; k < a.size(); ++k)
    sum += (a.data()[k] - b.data()[k]) * double(a.data()[k] - b.data()[k]);
  return sum / double(a.size());
}

// ---------------------------------------------------------------------------------- geometry

TEST(BlockGeometry, ThreeByThreeBlockWithParentOnAFiveByFiveBand) {
  const BlockGeometry g = block_geometry(filled(5, 5, 0.0f), kBlock, 1);
  EXPECT_EQ(g.N, 10);
  EXPECT_EQ(g.c0, 4);
  EXPECT_EQ(g.nv, 3);
  EXPECT_EQ(g.nh, 3);
  EXPECT_EQ(g.P, 9);
  const std::vector<int> dy = {1, 1, 1, 0, 0, 0, -1, -1, -1};
  const std::vector<int> dx = {1, 0, -1, 1, 0, -1, 1, 0, -1};
  EXPECT_EQ(g.dy, dy);
  EXPECT_EQ(g.dx, dx);
}

// --------------------------------------------------------------------------------------- cov

TEST(Cov, OneInteriorPositionGivesTheOuterProductInNeighbourhoodOrder) {
  const Plane band = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  Plane parent = filled(3, 3, 100.0f);  // only the centre may be read
  parent(1, 1) = 0.5f;
  const float y[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0.5f};
  const SmallMatrix C = cov_view(PlaneView{&band}, PlaneView{&parent}, kBlock, 1);
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b) {
      const float expected = (a == 9 && b < 9) ? 0.0f : y[a] * y[b];
      EXPECT_EQ(C(a, b), expected) << a << "," << b;
    }
}

TEST(Cov, ConstantBandGivesConstantMoments) {
  const Plane twos = filled(5, 5, 2.0f), threes = filled(5, 5, 3.0f), none;
  const SmallMatrix spatial = cov_view(PlaneView{&twos}, PlaneView{&none}, kBlock, 0);
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 9; ++b) EXPECT_EQ(spatial(a, b), 4.0f);

  const SmallMatrix withParent = cov_view(PlaneView{&twos}, PlaneView{&threes}, kBlock, 1);
  for (int a = 0; a < 9; ++a) {
    EXPECT_EQ(withParent(a, 9), 6.0f);
    EXPECT_EQ(withParent(9, a), 0.0f);
  }
  EXPECT_EQ(withParent(9, 9), 9.0f);
}

// The second moments in the order cov_view sums them: per entry eight partial sums in double
// (lane q takes the interior columns q, q + 8, ...), rows in order, lanes added in order.
SmallMatrix lane_ordered_moments(const PlaneView& band, const PlaneView& parent, int useParent) {
  const BlockGeometry g = block_geometry(*band.plane, kBlock, useParent);
  const auto element = [&](int l, int i, int c) {
    return l < g.B ? band.at(i + g.dy[l], g.hx + c + g.dx[l]) : parent.at(i, g.hx + c);
  };
  SmallMatrix C(g.N, g.N);
  for (int a = 0; a < g.N; ++a)
    for (int b = a; b < g.N; ++b) {
      if (a == g.B && b == g.B && !useParent) continue;
      double lanes[8] = {};
      for (int i = g.hy; i < g.hy + g.nv; ++i)
        for (int c = 0; c < g.nh; ++c)
          lanes[c % 8] += double(element(a, i, c)) * double(element(b, i, c));
      double sum = 0.0;
      for (double lane : lanes) sum += lane;
      C(a, b) = static_cast<float>(sum / (double(g.nv) * g.nh));
      if (b < g.B) C(b, a) = C(a, b);
    }
  return C;
}

// Bands whose interior rows are shorter than, as long as, and longer than the eight lanes with
// a remainder, and rows that cov_view takes in several pieces (1098 interior columns), read
// plain and through a scaled view with a half-size parent; values over six orders of magnitude,
// so that a product missed or taken twice shows.
TEST(Cov, EveryEntrySumsItsProductsInLanesOfEightColumns) {
  struct Case {
    int rows, cols;
    bool scaled;
  };
  const Case cases[] = {
      {6, 5, false}, {4, 10, true}, {9, 29, false}, {12, 35, true}, {5, 1100, true}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> exponent(-3.0, 3.0);
  for (const Case& c : cases) {
    Plane band = gaussian_plane(c.rows, c.cols, rng);
    for (size_t k = 0; k < band.size(); ++k) band.data()[k] *= float(std::pow(10.0, exponent(rng)));
    const Plane half = gaussian_plane((c.rows + 1) / 2, (c.cols + 1) / 2, rng);
    const PlaneView view{&band, 0, c.scaled, 0.8125f}, parent{&half, 1, c.scaled, 0.8125f};
    for (int useParent = 0; useParent <= 1; ++useParent) {
      const SmallMatrix C = cov_view(view, parent, kBlock, useParent);
      const SmallMatrix expected = lane_ordered_moments(view, parent, useParent);
      ASSERT_EQ(C.rows(), expected.rows());
      for (int a = 0; a < C.rows(); ++a)
        for (int b = 0; b < C.cols(); ++b)
          EXPECT_EQ(C(a, b), expected(a, b))
              << c.rows << "x" << c.cols << " parent " << useParent << " at " << a << "," << b;
    }
  }
}

// One interior row of 17 positions, two full lane blocks and a tail of one column. The
// centre-parent products are 2^54 at column 2, 3 at column 6, -2^54 at column 8, 1 at columns 9
// and 16: in eight lanes added in order the entry sums to 3; the tail column in another lane,
// lanes of four or sixteen, one running sum, or the columns taken in reverse give 4 to 6.
TEST(Cov, LanesOfEightColumnsFixTheRoundingOfEveryEntry) {
  Plane band = filled(3, 19, 0.0f), parent = filled(3, 19, 0.0f);
  const float big = 134217728.0f;  // 2^27
  const struct {
    int column;
    float centre, parent;
  } products[] = {{2, big, big}, {6, 3, 1}, {8, big, -big}, {9, 1, 1}, {16, 1, 1}};
  for (const auto& p : products) {
    band(1, 1 + p.column) = p.centre;
    parent(1, 1 + p.column) = p.parent;
  }
  const SmallMatrix C = cov_view(PlaneView{&band}, PlaneView{&parent}, kBlock, 1);
  EXPECT_EQ(C(4, 9), static_cast<float>(3.0 / 17.0));
}

// ------------------------------------------------------------------------- boundary_handling

float gain(float z, float signalVariance, float noiseVariance) {
  const float t = z * signalVariance;
  return t / (t + noiseVariance);
}

// Position p picks z index p (z_t = t + 1); on a band of ones with unit variances every
// coefficient shows its z as the gain z/(z + 1).
TEST(BoundaryHandling, InteriorPicksInColumnOrderSpreadToTheBorder) {
  struct Case {
    int rows, cols;
    std::vector<std::vector<int>> zIndex;  // expected z index of every coefficient
  };
  const Case cases[] = {
      {4, 5, {{0, 0, 2, 4, 4}, {0, 0, 2, 4, 4}, {1, 1, 3, 5, 5}, {1, 1, 3, 5, 5}}},
      {5, 5, {{0, 0, 3, 6, 6}, {0, 0, 3, 6, 6}, {1, 1, 4, 7, 7}, {2, 2, 5, 8, 8}, {2, 2, 5, 8, 8}}},
  };
  for (const Case& c : cases) {
    const int P = (c.rows - 2) * (c.cols - 2);
    std::vector<unsigned char> selected;
    std::vector<float> z;
    for (int p = 0; p < P; ++p) {
      selected.push_back(static_cast<unsigned char>(p));
      z.push_back(float(p + 1));
    }
    Plane band = filled(c.rows, c.cols, 1.0f);
    boundary_handling(band, selected.data(), z.data(), kBlock, 1.0f, 1.0f);
    for (int r = 0; r < c.rows; ++r)
      for (int col = 0; col < c.cols; ++col)
        EXPECT_EQ(band(r, col), gain(z[c.zIndex[r][col]], 1.0f, 1.0f))
            << c.rows << "x" << c.cols << " at " << r << "," << col;
  }
}

// The estimator picks every position's z with first_max_index over its likelihoods; the band
// then carries the gain of the picked z.
TEST(BoundaryHandling, SelectionRulesAndGain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> row;  // the likelihoods of every position
    float signalVariance;
    int expected;  // index of the selected z
  };
  const Case cases[] = {
      {"all equal", {0.3f, 0.3f, 0.3f, 0.3f}, 1.0f, 0},
      {"all zero", {0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 0},
      {"nz = 1", {0.7f}, 1.0f, 0},
      {"tie keeps the lower index", {0.1f, 0.5f, 0.5f, 0.2f}, 1.0f, 1},
      {"NaN first is never left", {nan, 1.0f, 2.0f, 3.0f}, 1.0f, 0},
      {"NaN later is never taken", {1.0f, nan, 0.5f, 3.0f}, 1.0f, 3},
      {"zero signal variance", {0.1f, 0.9f, 0.2f, 0.3f}, 0.0f, 1},
  };
  float z[4] = {2.0f, 5.0f, 7.0f, 11.0f};
  for (const Case& c : cases) {
    const int pick = first_max_index(c.row.data(), int(c.row.size()));
    EXPECT_EQ(pick, c.expected) << c.name;
    const std::vector<unsigned char> selected(6, static_cast<unsigned char>(pick));
    Plane band = filled(4, 5, -3.5f);
    boundary_handling(band, selected.data(), z, kBlock, c.signalVariance, 1.0f);
    const float expected = gain(z[c.expected], c.signalVariance, 1.0f) * -3.5f;
    for (std::size_t k = 0; k < band.size(); ++k) EXPECT_EQ(band.data()[k], expected) << c.name;
  }
}

// --------------------------------------------------------------------------------- kernel

// Random tables of a band: eigenvalues spread over many orders of magnitude (some 0), a random
// basis, the z grid of the estimator.
GsmKernelTables random_tables(int N, std::mt19937& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  float z[kNumZ];
  for (int t = 0; t < kNumZ; ++t) z[t] = static_cast<float>(std::exp(-20.5 + 2.0 * t));
  std::vector<float> lambda(N), SQinv(static_cast<size_t>(N) * N), m(N);
  for (int k = 0; k < N; ++k) lambda[k] = k == 2 ? 0.0f : static_cast<float>(std::pow(10.0, 4.0 * uniform(rng)));
  for (float& x : SQinv) x = static_cast<float>(uniform(rng));
  for (float& x : m) x = static_cast<float>(uniform(rng));
  return gsm_kernel_tables(z, lambda, SQinv, m);
}

// Neighbourhood vectors of `count` positions, N rows of `stride`, from small to far out.
std::vector<float> random_vectors(int N, int count, int stride, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> y(static_cast<size_t>(N) * stride, 0.0f);
  for (int q = 0; q < count; ++q) {
    const double scale = std::pow(10.0, (q % 7) - 2.0);
    for (int l = 0; l < N; ++l) y[static_cast<size_t>(l) * stride + q] = static_cast<float>(scale * normal(rng));
  }
  return y;
}

struct KernelResult {
  std::vector<float> estimates;
  std::vector<unsigned char> selected;
  bool operator==(const KernelResult& o) const {
    return selected == o.selected &&
           std::memcmp(estimates.data(), o.estimates.data(), estimates.size() * sizeof(float)) == 0;
  }
};

KernelResult run_kernel(const GsmKernelTables& tb, const std::vector<float>& y, int count,
                        int stride, PositionRule rule, SimdTarget target) {
  KernelResult r{std::vector<float>(count), std::vector<unsigned char>(count)};
  gsm_estimate_positions(tb, y.data(), count, stride, rule, r.estimates.data(), r.selected.data(),
                         target);
  return r;
}

// Every instruction set the processor has gives the bits of the baseline path, for runs that do
// and do not fill the last block of lanes, and a position's result does not depend on the run.
TEST(GsmKernel, EveryInstructionSetAndEveryRunLengthGivesTheSameBits) {
  std::mt19937 rng(21);
  const std::vector<SimdTarget> targets = simd_targets();
  ASSERT_EQ(targets.front(), SimdTarget::baseline);
  for (int N : {9, 10})
    for (PositionRule rule : {PositionRule::map, PositionRule::posterior}) {
      const GsmKernelTables tb = random_tables(N, rng);
      const int stride = 300;
      const std::vector<float> y = random_vectors(N, stride, stride, rng);
      const KernelResult whole = run_kernel(tb, y, stride, stride, rule, SimdTarget::baseline);
      for (SimdTarget target : targets)
        for (int count : {1, 2, 3, 7, 8, 9, 16, 17, 300}) {
          const KernelResult part = run_kernel(tb, y, count, stride, rule, target);
          KernelResult expected = whole;
          expected.estimates.resize(count);
          expected.selected.resize(count);
          EXPECT_TRUE(part == expected) << "N " << N << " target " << int(target) << " count " << count;
        }
    }
}

// The kernel against its formulas evaluated position by position in long double with the
// library exp: map's most probable index exactly, the posterior's where no other log-likelihood
// lies within the float error of the largest; the estimates to the float they are stored in,
// plus what the double sums may lose (map) or the float sums (posterior) and, for the
// posterior, what weights off by the float log-likelihoods' and exponential's errors may move
// the mean: that much of the spread of the means it averages.
TEST(GsmKernel, MatchesItsFormulasInLongDouble) {
  std::mt19937 rng(22);
  const int N = 10, count = 203;
  const GsmKernelTables tb = random_tables(N, rng);
  const std::vector<float> y = random_vectors(N, count, count, rng);
  const KernelResult map = run_kernel(tb, y, count, count, PositionRule::map, simd_targets().back());
  const KernelResult posterior =
      run_kernel(tb, y, count, count, PositionRule::posterior, simd_targets().back());
  const long double doubleRounding = 0x1p-53L, floatRounding = 0x1p-24L;
  for (int q = 0; q < count; ++q) {
    long double v[16], logs[kNumZ], means[kNumZ];
    for (int k = 0; k < N; ++k) {
      float sum = 0.0f;
      for (int l = 0; l < N; ++l) sum += tb.SQinv[k * N + l] * y[l * count + q];
      v[k] = sum;
    }
    // The largest sums of magnitudes behind a log-likelihood and a conditional mean.
    long double logMagnitude = 0.0L, meanMagnitude = 0.0L;
    int best = 0;
    for (int t = 0; t < kNumZ; ++t) {
      logs[t] = tb.logNorm[t];
      means[t] = 0.0L;
      long double logSum = std::fabs(logs[t]), meanSum = 0.0L;
      for (int k = 0; k < N; ++k) {
        logs[t] -= 0.5L * v[k] * v[k] * tb.inverse[t * N + k];
        means[t] += tb.m[k] * v[k] * tb.gain[t * N + k];
        logSum += 0.5L * v[k] * v[k] * tb.inverse[t * N + k];
        meanSum += std::fabs(tb.m[k] * v[k] * tb.gain[t * N + k]);
      }
      logMagnitude = std::max(logMagnitude, logSum);
      meanMagnitude = std::max(meanMagnitude, meanSum);
      if (logs[t] > logs[best]) best = t;
    }
    long double total = 0.0L, weighted = 0.0L;
    for (int t = 0; t < kNumZ; ++t) {
      const long double e = std::exp(logs[t] - logs[best]);
      total += e;
      weighted += e * means[t];
    }
    const long double mean = weighted / total;
    long double spread = 0.0L;
    for (int t = 0; t < kNumZ; ++t) spread = std::max(spread, std::fabs(means[t] - mean));
    // A float log-likelihood rounds per term the table entry, the square and the product, then
    // the N-term sum with the normalisation and the normalisation itself: N + 4 roundings, each
    // at most that much of the largest magnitude.
    const long double logError = (N + 4) * floatRounding * logMagnitude;
    ASSERT_EQ(map.selected[q], best) << q;
    EXPECT_LE(logs[best] - logs[posterior.selected[q]], 2 * logError) << q;
    const long double sumError = 2 * N * doubleRounding * meanMagnitude;
    EXPECT_LE(std::fabs(map.estimates[q] - means[best]),
              floatRounding * std::fabs(means[best]) + sumError) << q;
    // The posterior's means, weights and weighted sums are floats: the rounding of the tables
    // and of the coefficients (three per product), of the N-term means and of the two 13-term
    // sums, each at most that much of the largest mean. A log-likelihood off by d moves its weight
    // by d relative; two such (l_t and l_t*) per weight, plus the float exponential (3e-7) and
    // the rounding of their difference (at most e^-1 2^-24 of the largest weight).
    const long double floatSums = (N + 3 + 2 * kNumZ) * floatRounding * meanMagnitude;
    const long double weightError = 3.3e-7L + 2 * logError;
    EXPECT_LE(std::fabs(posterior.estimates[q] - mean),
              floatRounding * std::fabs(mean) + floatSums + weightError * spread) << q;
  }
}

// Degenerate positions: all log-likelihoods equal (no signal), and neighbourhoods so far out that
// their projection, or only its float square, overflows, where the posterior weights are
// undefined and map's result stands.
TEST(GsmKernel, TiesKeepTheSmallestZAndUndefinedWeightsFallBackToIt) {
  float z[kNumZ];
  for (int t = 0; t < kNumZ; ++t) z[t] = static_cast<float>(t + 1);
  struct Case {
    const char* name;
    std::vector<float> lambda, y;
    int best;
  };
  const Case cases[] = {
      {"no signal: all equal", {0.0f, 0.0f}, {1.0f, -2.0f}, 0},
      {"zero vector: the smallest z", {1.0f, 4.0f}, {0.0f, 0.0f}, 0},
      {"overflowing projection", {1.0f, 4.0f}, {3e38f, 3e38f}, 0},
      {"square beyond the float range: the largest z", {1.0f, 4.0f}, {1e20f, 1e20f}, kNumZ - 1},
  };
  for (const Case& c : cases) {
    const GsmKernelTables tb = gsm_kernel_tables(z, c.lambda, {1, 1, 1, 1}, {1, 1});
    const KernelResult map = run_kernel(tb, c.y, 1, 1, PositionRule::map, SimdTarget::baseline);
    const KernelResult posterior = run_kernel(tb, c.y, 1, 1, PositionRule::posterior, SimdTarget::baseline);
    EXPECT_EQ(map.selected[0], c.best) << c.name;
    EXPECT_TRUE(posterior == map) << c.name;
  }
  // Overflowing positions among ordinary ones in the same blocks of lanes: each falls back alone,
  // on every path; its neighbours keep their own weighted means.
  const GsmKernelTables tb = gsm_kernel_tables(z, {1.0f, 4.0f}, {1, 1, 1, 1}, {1, 1});
  const int count = 19;
  std::vector<float> y(2 * count);
  for (int q = 0; q < count; ++q) {
    const bool overflowing = q % 5 == 3;
    const float far = q % 10 == 3 ? 3e38f : 1e20f;
    y[q] = overflowing ? far : 0.5f * q;
    y[count + q] = overflowing ? far : 1.0f - 0.25f * q;
  }
  for (SimdTarget target : simd_targets()) {
    const KernelResult map = run_kernel(tb, y, count, count, PositionRule::map, target);
    const KernelResult posterior = run_kernel(tb, y, count, count, PositionRule::posterior, target);
    for (int q = 0; q < count; ++q) {
      const KernelResult alone =
          run_kernel(tb, {y[q], y[count + q]}, 1, 1, PositionRule::posterior, target);
      const KernelResult got{{posterior.estimates[q]}, {posterior.selected[q]}};
      EXPECT_TRUE(got == alone) << "target " << int(target) << " position " << q;
      if (q % 5 == 3) {
        const KernelResult atMap{{map.estimates[q]}, {map.selected[q]}};
        EXPECT_TRUE(got == atMap) << "target " << int(target) << " position " << q;
      }
    }
  }
}

// ------------------------------------------------------------------- estimator, degenerate

struct Planes {
  Plane band, parent, noise, noiseParent;
};

Plane estimate(const Planes& s, int useParent, PositionRule mode) {
  Plane band = s.band;
  denoi_BLS_GSM_band(band, s.parent, kBlock, s.noise, s.noiseParent, useParent, mode);
  return band;
}

// The band as the product-form reference estimates it, on the library's band model.
Plane reference_estimate(const Planes& s, int useParent, PositionRule mode) {
  Plane band = s.band;
  const GsmBandModel model = gsm_band_model(
      PlaneView{&s.band}, PlaneView{&s.parent},
      gsm_noise_covariance(PlaneView{&s.noise}, PlaneView{&s.noiseParent}, kBlock, useParent),
      kBlock, useParent);
  if (!model.usable) return band;
  std::vector<float> estimates(model.g.P);
  std::vector<unsigned char> selected(model.g.P);
  testing_support::reference_band_positions(model, PlaneView{&s.band}, PlaneView{&s.parent}, 0,
                                            model.g.nh, mode, estimates.data(), selected.data());
  gsm_band_finish(band, model, estimates.data(), selected.data());
  return band;
}

TEST(Estimator, BandEqualToItsNoiseBandComesOutZero) {
  std::mt19937 rng(11);
  Planes s;
  s.band = s.noise = gaussian_plane(7, 8, rng);
  const Plane parent = gaussian_plane(7, 8, rng);
  for (int useParent : {0, 1}) {
    s.parent = s.noiseParent = useParent ? parent : Plane();
    for (PositionRule mode : kModes) {
      const Plane out = estimate(s, useParent, mode);
      for (std::size_t k = 0; k < out.size(); ++k)
        EXPECT_EQ(out.data()[k], 0.0f) << "useParent " << useParent << " mode " << mode;
    }
  }
}

// The border strip of a denoised band is its input times the scalar Wiener gain of one of the 13
// z values, built from the band's own variances, and coefficients whose nearest interior
// position is the same share that gain.
TEST(Estimator, BorderStripIsTheInputTimesTheGainOfItsNearestInteriorPick) {
  std::mt19937 rng(5);
  Planes s;
  s.band = gaussian_plane(8, 11, rng, 3.0);
  s.noise = gaussian_plane(8, 11, rng);
  s.parent = gaussian_plane(8, 11, rng, 2.0);
  s.noiseParent = gaussian_plane(8, 11, rng);
  for (PositionRule mode : kModes) {
    const Plane out = estimate(s, 1, mode);
    const GsmBandModel model = gsm_band_model(
        PlaneView{&s.band}, PlaneView{&s.parent},
        gsm_noise_covariance(PlaneView{&s.noise}, PlaneView{&s.noiseParent}, kBlock, 1), kBlock, 1);
    ASSERT_TRUE(model.usable);
    ASSERT_GT(model.signalVariance, 0.0f);
    std::vector<std::vector<int>> pick(8, std::vector<int>(11, -1));
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 11; ++j) {
        if (i > 0 && i < 7 && j > 0 && j < 10) continue;  // interior
        for (int t = 0; t < kNumZ && pick[i][j] < 0; ++t)
          if (out(i, j) == gain(model.z[t], model.signalVariance, model.noiseVariance) * s.band(i, j))
            pick[i][j] = t;
        ASSERT_GE(pick[i][j], 0) << "mode " << mode << " at " << i << "," << j;
      }
    // Corners share their gain with both neighbours along the border.
    for (const auto& [ci, cj, di, dj] : {std::array<int, 4>{0, 0, 1, 1}, {0, 10, 1, 9},
                                          {7, 0, 6, 1}, {7, 10, 6, 9}}) {
      EXPECT_EQ(pick[ci][cj], pick[di][cj]) << "mode " << mode;
      EXPECT_EQ(pick[ci][cj], pick[ci][dj]) << "mode " << mode;
    }
  }
}

// gsm_band_positions over any split of the columns gives, at every position, what the kernel
// gives for the neighbourhood read element by element through the views: a 40 x 12 band, whose
// chunks of positions end within a column, and a parent read at half size.
TEST(Estimator, PositionsReadEveryNeighbourhoodAsTheViewsDefineIt) {
  std::mt19937 rng(31);
  const Plane band = gaussian_plane(40, 12, rng, 3.0), noise = gaussian_plane(40, 12, rng);
  const Plane parent = gaussian_plane(20, 6, rng, 2.0), noiseParent = gaussian_plane(20, 6, rng);
  const PlaneView view{&band}, parentView{&parent, 1};
  const GsmBandModel model = gsm_band_model(
      view, parentView,
      gsm_noise_covariance(PlaneView{&noise}, PlaneView{&noiseParent, 1}, kBlock, 1), kBlock, 1);
  ASSERT_TRUE(model.usable);
  const BlockGeometry& g = model.g;
  std::vector<float> expected(g.P);
  std::vector<unsigned char> expectedPicks(g.P);
  for (int p = 0; p < g.P; ++p) {
    const int i = g.hy + p % g.nv, j = g.hx + p / g.nv;
    float y[10];
    for (int l = 0; l < g.B; ++l) y[l] = view.at(i + g.dy[l], j + g.dx[l]);
    y[g.B] = parentView.at(i, j);
    gsm_estimate_positions(model.kernel, y, 1, 1, PositionRule::posterior, &expected[p],
                           &expectedPicks[p]);
  }
  for (const std::vector<int>& splits : {std::vector<int>{0, 10}, {0, 3, 10}, {0, 1, 7, 8, 10}}) {
    std::vector<float> estimates(g.P);
    std::vector<unsigned char> picks(g.P);
    for (size_t k = 0; k + 1 < splits.size(); ++k)
      gsm_band_positions(model, view, parentView, splits[k], splits[k + 1],
                         PositionRule::posterior, estimates.data(), picks.data());
    EXPECT_EQ(estimates, expected) << splits.size() - 1 << " ranges";
    EXPECT_EQ(picks, expectedPicks) << splits.size() - 1 << " ranges";
  }
}

TEST(Estimator, BandsWithoutInteriorOrWithoutNoiseAreLeftUnchanged) {
  std::mt19937 rng(12);
  struct Case {
    const char* name;
    Planes planes;
  };
  const Plane band = gaussian_plane(9, 9, rng);
  const Plane parent = gaussian_plane(9, 9, rng);
  const Case cases[] = {
      {"noise band of zeros", {band, parent, filled(9, 9, 0.0f), filled(9, 9, 0.0f)}},
      {"2 rows", {filled(2, 5, 1.5f), filled(2, 5, 1.0f), filled(2, 5, 0.5f), filled(2, 5, 0.5f)}},
      {"2 columns",
       {filled(5, 2, 1.5f), filled(5, 2, 1.0f), filled(5, 2, 0.5f), filled(5, 2, 0.5f)}},
      {"empty", {Plane(), Plane(), Plane(), Plane()}},
  };
  for (const Case& c : cases)
    for (int useParent : {0, 1})
      for (PositionRule mode : kModes)
        EXPECT_EQ(estimate(c.planes, useParent, mode), c.planes.band)
            << c.name << " useParent " << useParent << " mode " << mode;
}

// A 20 x 4 noise band whose rows are a_i*(1, -1, 1, -1) + b_i: its covariance has rank 2, and a
// rounding-negative eigenvalue gives the noise root S a NaN column that minv does not report.
// Computing on would put NaN on every interior coefficient; the band is left as it came in.
TEST(Estimator, NoiseRootWithNonFiniteEntriesLeavesTheBandUnchanged) {
  std::mt19937 rng(14);
  std::normal_distribution<double> normal(0.0, 1.0);
  Planes s;
  s.noise = filled(20, 4, 0.0f);
  for (std::size_t i = 0; i < s.noise.rows(); ++i) {
    const float a = float(normal(rng)), b = float(normal(rng));
    for (int j = 0; j < 4; ++j) s.noise(i, j) = (j % 2 ? -a : a) + b;
  }
  const Plane none;
  const SmallMatrix S = symroot(cov_view(PlaneView{&s.noise}, PlaneView{&none}, kBlock, 0));
  bool finite = true;
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) finite = finite && std::isfinite(S(r, c));
  ASSERT_FALSE(finite) << "the fixture no longer produces a non-finite noise root";

  s.band = gaussian_plane(20, 4, rng);
  for (PositionRule mode : kModes) EXPECT_EQ(estimate(s, 0, mode), s.band) << mode;
}

// A spike so far out that every float likelihood of the product form underflows: the reference
// then takes the smallest z (estimate near 0), while the log domain still weighs the 13 values of
// z, and every rule gives the estimate of the largest z, as the spike's neighbourhood is far
// likelier under it than under any other.
TEST(Estimator, LogDomainWeighsTheZWhereTheProductFormUnderflows) {
  std::mt19937 rng(15);
  Planes s;
  s.band = gaussian_plane(64, 64, rng, 2.0);
  s.noise = gaussian_plane(64, 64, rng);
  s.band(32, 32) = 4000.0f;
  const Plane reference = reference_estimate(s, 0, PositionRule::map);
  EXPECT_LT(std::fabs(reference(32, 32)), 1e-3f * 4000.0f) << "the fixture no longer underflows";
  for (PositionRule mode : kModes) EXPECT_GT(estimate(s, 0, mode)(32, 32), 0.9f * 4000.0f) << mode;
}

// Where nothing underflows, the log-domain rules give the product form's estimates to float
// rounding, border strip included (where two values of z are nearly equally likely the two may
// pick either, and their gains then differ by far less than the input).
TEST(Estimator, LogDomainRulesEqualTheProductFormWithoutUnderflow) {
  std::mt19937 rng(16);
  Planes s;
  s.band = gaussian_plane(48, 40, rng, 2.0);
  s.parent = gaussian_plane(48, 40, rng, 2.0);
  s.noise = gaussian_plane(48, 40, rng);
  s.noiseParent = gaussian_plane(48, 40, rng);
  for (int useParent : {0, 1})
    for (PositionRule mode : kModes) {
      const Plane reference = reference_estimate(s, useParent, mode);
      const Plane product = estimate(s, useParent, mode);
      float worst = 0.0f;
      for (size_t r = 0; r < product.rows(); ++r)
        for (size_t c = 0; c < product.cols(); ++c) {
          const float tolerance = 4e-6f * std::max(1.0f, std::fabs(reference(r, c)));
          ASSERT_NEAR(product(r, c), reference(r, c), tolerance) << r << "," << c;
          worst = std::max(worst, std::fabs(product(r, c) - reference(r, c)));
        }
      std::printf("useParent %d rule %d: largest difference to the product form %g\n", useParent,
                  static_cast<int>(mode), worst);
    }
}

// ------------------------------------------------------------------- estimator, synthetic

// y = sqrt(z)*u + w: u a correlated Gaussian field (white noise through a fixed anisotropic 3 x 3
// kernel, so its covariance is known), z a smooth multiplier field spanning e^-9 .. e^3, w unit
// white noise. The parent shares most of u. The noise bands are independent draws of the same
// noise. Like a photograph's subband, the field has wide regions of almost no signal beside
// regions well above the noise; the equal prior weights over 13 values of log z suit such a
// band (on a field confined to e^-3 .. e^3 the posterior mean does worse than the most probable
// z: its prior then puts most of its mass on values of z that never occur).
struct Synthetic : Planes {
  Plane clean;
};

Plane correlated_field(int size, std::mt19937& rng) {
  const float kernel[3][3] = {{0.1f, 0.2f, 0.1f}, {0.5f, 1.0f, 0.5f}, {0.1f, 0.2f, 0.1f}};
  const Plane white = gaussian_plane(size + 2, size + 2, rng);
  Plane u = filled(size, size, 0.0f);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) u(i, j) += kernel[a][b] * white(i + a, j + b);
  return u;
}

const Synthetic& synthetic() {
  static const Synthetic s = [] {
    const int size = 128;
    std::mt19937 rng(2024);
    const Plane u = correlated_field(size, rng);
    const Plane u2 = correlated_field(size, rng);
    Synthetic out;
    out.clean = filled(size, size, 0.0f);
    out.band = gaussian_plane(size, size, rng);
    out.parent = gaussian_plane(size, size, rng);
    out.noise = gaussian_plane(size, size, rng);
    out.noiseParent = gaussian_plane(size, size, rng);
    const double pi = std::acos(-1.0);
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) {
        const double z =
            std::exp(-3.0 + 6.0 * std::sin(2 * pi * i / 64.0) * std::cos(2 * pi * j / 48.0));
        const float root = static_cast<float>(std::sqrt(z));
        out.clean(i, j) = root * u(i, j);
        out.band(i, j) += out.clean(i, j);
        out.parent(i, j) += root * (0.8f * u(i, j) + 0.6f * u2(i, j));
      }
    return out;
  }();
  return s;
}

// The smallest MSE any single gain a reaches: a = <x, y>/<y, y>.
double best_scalar_wiener_mse(const Plane& clean, const Plane& noisy) {
  double xy = 0.0, yy = 0.0;
  for (size_t r = 0; r < clean.rows(); ++r)
    for (size_t c = 0; c < clean.cols(); ++c) {
      xy += double(clean(r, c)) * noisy(r, c);
      yy += double(noisy(r, c)) * noisy(r, c);
    }
  Plane scaled = noisy;
  for (std::size_t k = 0; k < scaled.size(); ++k)
    scaled.data()[k] = static_cast<float>(scaled.data()[k] * (xy / yy));
  return mse(clean, scaled);
}

TEST(EstimatorSynthetic, DenoisesFarBelowTheNoiseAndTheBestScalarGain) {
  const Synthetic& s = synthetic();
  const double noisy = mse(s.clean, s.band);
  const double wiener = best_scalar_wiener_mse(s.clean, s.band);
  const Plane mapOut = estimate(s, 1, PositionRule::map);
  const double map = mse(s.clean, mapOut);
  const double posterior = mse(s.clean, estimate(s, 1, PositionRule::posterior));
  const double best = mse(s.clean, estimate(s, 1, PositionRule::log_posterior));
  std::printf(
      "MSE noisy %.4f, best scalar Wiener %.4f, estimator map %.4f, posterior %.4f, best %.4f\n",
      noisy, wiener, map, posterior, best);
  EXPECT_LT(map, 0.35 * noisy);
  EXPECT_LT(map, 0.5 * wiener);
  EXPECT_LE(posterior, map);
  EXPECT_LE(best, map);

  Plane defaultMode = s.band;
  denoi_BLS_GSM_band(defaultMode, s.parent, kBlock, s.noise, s.noiseParent, 1);
  EXPECT_EQ(defaultMode, mapOut);
}

TEST(EstimatorSynthetic, ConcurrentCallsGiveTheSequentialResults) {
  const Synthetic& s = synthetic();
  struct Run {
    int useParent;
    PositionRule mode;
    Plane expected, result;
  };
  std::vector<Run> runs = {{0, PositionRule::map, {}, {}},
                           {1, PositionRule::map, {}, {}},
                           {0, PositionRule::posterior, {}, {}},
                           {1, PositionRule::posterior, {}, {}},
                           {1, PositionRule::log_posterior, {}, {}}};
  for (Run& r : runs) r.expected = estimate(s, r.useParent, r.mode);
  std::vector<std::thread> threads;
  for (Run& r : runs)
    threads.emplace_back([&r, &s] { r.result = estimate(s, r.useParent, r.mode); });
  for (std::thread& t : threads) t.join();
  for (const Run& r : runs) EXPECT_EQ(r.result, r.expected) << r.useParent << " " << r.mode;
}

}  // namespace
