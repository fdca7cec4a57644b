// The noise models: the clipped-noise tables against Monte-Carlo means, the Anscombe pair on
// Poisson-Gaussian samples, the brightness fit and the model choice on synthetic noise of known
// a and b, the clipping correction's switch, and the estimate's warnings.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/denoise_image.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "tests/support/normal.h"

using namespace pyrclean;

namespace {

using testing_support::Normal;

// Poisson deviate by inversion of the cdf (the means here are small enough).
int poisson(std::mt19937& gen, double mean) {
  const double u = gen() / 4294967296.0;
  double p = std::exp(-mean), cdf = p;
  int k = 0;
  while (u > cdf && k < 100000) {
    ++k;
    p *= mean / k;
    cdf += p;
  }
  return k;
}

// A smooth grey ramp from `lo` to `hi` across nx, with a gentle vertical wave: mostly flat at
// the 2 x 2 scale, all brightness levels present.
std::vector<float> ramp(std::size_t nx, std::size_t ny, double lo, double hi) {
  std::vector<float> image(nx * ny);
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x)
      image[y * nx + x] = static_cast<float>(
          lo + (hi - lo) * (x + 0.5) / nx + 4.0 * std::sin(6.283185307179586 * y / 97.0));
  return image;
}

std::vector<float> poisson_gaussian(const std::vector<float>& clean, double a, double b,
                                    std::uint32_t seed, bool quantise) {
  Normal normal(seed);
  std::vector<float> z(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    double v = a * poisson(normal.engine(), clean[i] / a) + std::sqrt(b) * normal();
    if (quantise) v = std::fmin(std::fmax(std::round(v), 0.0), 255.0);
    z[i] = static_cast<float>(v);
  }
  return z;
}

std::vector<float> gaussian(const std::vector<float>& clean, double sigma, std::uint32_t seed,
                            bool quantise) {
  Normal normal(seed);
  std::vector<float> z(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    double v = clean[i] + sigma * normal();
    if (quantise) v = std::fmin(std::fmax(std::round(v), 0.0), 255.0);
    z[i] = static_cast<float>(v);
  }
  return z;
}

TEST(ClippedNoise, TablesMatchMonteCarloMeans) {
  constexpr int kDraws = 40000;
  for (double sigma : {3.0, 20.0, 60.0})
    for (double mu : {-40.0, -5.0, 0.0, 2.0, 30.0, 128.0, 240.0, 255.0, 262.0, 300.0}) {
      SCOPED_TRACE("sigma " + std::to_string(sigma) + " mu " + std::to_string(mu));
      Normal normal(17);
      double sum = 0.0, squares = 0.0;
      for (int k = 0; k < kDraws; ++k) {
        const double v = std::fmin(std::fmax(mu + sigma * normal(), 0.0), 255.0);
        sum += v;
        squares += v * v;
      }
      const double mean = sum / kDraws, deviation = std::sqrt(squares / kDraws - mean * mean);
      // Four standard errors of the sample mean; the deviation to 3 %.
      EXPECT_NEAR(clipped_mean(mu, sigma, 0.0, 255.0), mean, 4.0 * sigma / std::sqrt(kDraws) + 1e-9);
      EXPECT_NEAR(clipped_deviation(mu, sigma, 0.0, 255.0), deviation, 0.03 * deviation + 0.01 * sigma);
      EXPECT_LE(clipped_deviation(mu, sigma, 0.0, 255.0), sigma);

      // The table inverts the mean wherever the mean still moves with mu.
      const ClippedMeanInverse inverse(sigma, 0.0, 255.0);
      const double y = clipped_mean(mu, sigma, 0.0, 255.0);
      if (y > 0.01 && y < 254.99) {
        EXPECT_NEAR(inverse(y), mu, 0.002 * sigma);
        EXPECT_NEAR(inverse.deviation_at(y), clipped_deviation(mu, sigma, 0.0, 255.0), 0.002 * sigma);
      }
    }
  // Far from the bounds the clipped noise is the noise; beyond the table the ends come back.
  const ClippedMeanInverse inverse(10.0, 0.0, 255.0);
  EXPECT_NEAR(inverse(128.0), 128.0, 1e-6);
  EXPECT_NEAR(inverse.deviation_at(128.0), 10.0, 1e-6);
  EXPECT_DOUBLE_EQ(inverse(-1.0), -60.0);
  EXPECT_DOUBLE_EQ(inverse(300.0), 315.0);
  EXPECT_THROW(ClippedMeanInverse(0.0, 0.0, 255.0), std::invalid_argument);
  EXPECT_THROW(ClippedMeanInverse(5.0, 10.0, 10.0), std::invalid_argument);
  // At the grid's own points (8193 from lo - 6 sigma to hi + 6 sigma) the table gives its mu
  // back: the search finds the segment of every value, also where the mean hardly moves.
  for (double sigma : {0.7, 10.0, 60.0}) {
    const ClippedMeanInverse table(sigma, 0.0, 255.0);
    const double start = -6.0 * sigma, step = (255.0 + 12.0 * sigma) / 8192.0;
    for (int k = 1; k < 8192; ++k) {
      const double mu = start + k * step;
      const double y = clipped_mean(mu, sigma, 0.0, 255.0);
      if (clipped_mean(mu - step, sigma, 0.0, 255.0) < y && y < clipped_mean(mu + step, sigma, 0.0, 255.0)) {
        ASSERT_NEAR(table(y), mu, 1e-9 * step) << "sigma " << sigma << " point " << k;
      }
    }
  }
}

// The deviation is the root mean square of the table's deviation at every sample's 5 x 5 box
// mean (the box cut at the plane's edges), and taken over strips of rows it is the whole image's
// to the bit, however the image is cut and on any thread count; the image is taller than the
// rows the sums take in at a time.
TEST(ClippedNoise, EffectiveSigmaOverStripsIsTheWholeImages) {
  const long nx = 23, ny = 300, planes = 3;
  std::vector<float> image = gaussian(ramp(nx, ny * planes, 0.0, 255.0), 30.0, 4, true);
  const ClippedMeanInverse inverse(30.0, 0.0, 255.0);
  const double whole = clipped_effective_sigma(image.data(), nx, ny, planes, inverse);
  double squares = 0.0;
  for (long c = 0; c < planes; ++c)
    for (long y = 0; y < ny; ++y)
      for (long x = 0; x < nx; ++x) {
        double box = 0.0;
        int n = 0;
        for (long v = std::max(y - 2, 0L); v <= std::min(y + 2, ny - 1); ++v)
          for (long u = std::max(x - 2, 0L); u <= std::min(x + 2, nx - 1); ++u, ++n)
            box += image[(c * ny + v) * nx + u];
        const double d = inverse.deviation_at(box / n);
        squares += d * d;
      }
  EXPECT_NEAR(whole, std::sqrt(squares / (nx * ny * planes)), 1e-12 * whole);
  EXPECT_LT(whole, 30.0);
  const int threads = omp_get_max_threads();
  for (std::size_t rows : {1, 2, 3, 7, 129, 300}) {
    omp_set_num_threads(rows % 2 == 0 ? 1 : 3);
    ClippedSigmaSum sum(inverse, nx, ny, planes);
    for (std::size_t y = 0; y < ny; y += rows) {
      const std::size_t n = std::min(rows, ny - y);
      std::vector<float> strip;
      for (std::size_t c = 0; c < planes; ++c)
        strip.insert(strip.end(), image.begin() + (c * ny + y) * nx, image.begin() + (c * ny + y + n) * nx);
      sum.add_rows(strip.data(), n);
    }
    EXPECT_EQ(sum.sigma(), whole) << rows << " rows a strip";
  }
  omp_set_num_threads(threads);
}

// The sums of the blocks found chunk by chunk from the samples around each chunk (as the Dask
// path finds them) add up, in the order kClipSumBlock states, to the whole image's double.
TEST(ClippedNoise, BlockSumsOfChunksAddUpToTheWholeImagesSigma) {
  const std::size_t B = kClipSumBlock, nx = 2 * B + 41, ny = B + 30, planes = 3;
  std::vector<float> image = gaussian(ramp(nx, ny * planes, 0.0, 255.0), 30.0, 5, true);
  const ClippedMeanInverse inverse(30.0, 0.0, 255.0);
  const double whole = clipped_effective_sigma(image.data(), nx, ny, planes, inverse);
  // Chunks of blocks: columns [0, 1) and [1, 3), rows [0, 1) and [1, 2).
  const BlockRange chunks[] = {{0, 1, 0, 1}, {1, 3, 0, 1}, {0, 1, 1, 2}, {1, 3, 1, 2}};
  const std::size_t columns = 3, rows = 2;
  std::vector<double> sums(planes * rows * columns);
  for (const BlockRange& b : chunks) {
    SampleRegion region{nx, ny};
    region.x = b.x0 * B > 2 ? b.x0 * B - 2 : 0;
    region.y = b.y0 * B > 2 ? b.y0 * B - 2 : 0;
    region.width = std::min(nx, b.x1 * B + 2) - region.x;
    region.height = std::min(ny, b.y1 * B + 2) - region.y;
    std::vector<float> part;
    for (std::size_t c = 0; c < planes; ++c)
      for (std::size_t y = region.y; y < region.y + region.height; ++y)
        part.insert(part.end(), image.begin() + static_cast<std::ptrdiff_t>((c * ny + y) * nx + region.x),
                    image.begin() + static_cast<std::ptrdiff_t>((c * ny + y) * nx + region.x + region.width));
    const std::vector<double> got = clipped_block_sums(part.data(), region, b, planes, inverse);
    const std::size_t bw = b.x1 - b.x0;
    for (std::size_t c = 0; c < planes; ++c)
      for (std::size_t y = b.y0; y < b.y1; ++y)
        for (std::size_t x = b.x0; x < b.x1; ++x)
          sums[(c * rows + y) * columns + x] = got[(c * (b.y1 - b.y0) + (y - b.y0)) * bw + (x - b.x0)];
    // A region one sample short of the reach is refused.
    SampleRegion short_region = region;
    if (region.x > 0) {
      ++short_region.x;
      --short_region.width;
      EXPECT_THROW(clipped_block_sums(part.data(), short_region, b, planes, inverse), std::invalid_argument);
    }
  }
  double total = 0.0;
  for (std::size_t c = 0; c < planes; ++c) {
    double plane = 0.0;
    for (std::size_t k = 0; k < rows * columns; ++k) plane += sums[c * rows * columns + k];
    total += plane;
  }
  EXPECT_EQ(std::sqrt(total / static_cast<double>(nx * ny * planes)), whole);
}

// The Poisson-Gaussian fit from the block records of parts of the image (as the Dask path takes
// them, each from the samples around its part) is the whole image's fit, to the bit.
TEST(PoissonGaussianFit, RecordsOfPartsGiveTheWholeImagesFit) {
  const std::size_t nx = 260, ny = 198, planes = 3;
  const std::vector<float> image = poisson_gaussian(ramp(nx, ny * planes, 10.0, 245.0), 2.0, 16.0, 7, true);
  const VarianceFit whole = fit_poisson_gaussian(image.data(), nx, ny, planes);
  ASSERT_GE(whole.used, 3u);
  // Parts in blocks of 2 x 2 samples: columns [0, 40) and [40, 130), rows [0, 30) and [30, 99).
  const BlockRange parts[] = {{40, 130, 30, 99}, {0, 40, 0, 30}, {40, 130, 0, 30}, {0, 40, 30, 99}};
  std::vector<LevelRecords> records;
  for (const BlockRange& b : parts) {
    SampleRegion region{nx, ny};
    region.x = b.x0 >= 2 ? 2 * (b.x0 - 2) : 0;
    region.y = b.y0 >= 2 ? 2 * (b.y0 - 2) : 0;
    region.width = std::min(nx, 2 * (b.x1 + 2)) - region.x;
    region.height = std::min(ny, 2 * (b.y1 + 2)) - region.y;
    std::vector<float> part;
    for (std::size_t c = 0; c < planes; ++c)
      for (std::size_t y = region.y; y < region.y + region.height; ++y)
        part.insert(part.end(), image.begin() + static_cast<std::ptrdiff_t>((c * ny + y) * nx + region.x),
                    image.begin() + static_cast<std::ptrdiff_t>((c * ny + y) * nx + region.x + region.width));
    records.push_back(level_records(part.data(), region, planes, b));
    if (region.y > 0) {
      SampleRegion short_region = region;
      ++short_region.y;
      --short_region.height;
      EXPECT_THROW(level_records(part.data() + region.width, short_region, planes, b), std::invalid_argument);
    }
  }
  std::vector<const LevelRecords*> all;
  for (const LevelRecords& r : records) all.push_back(&r);
  const VarianceFit joined = fit_poisson_gaussian(all, nx, ny);
  EXPECT_EQ(joined.a, whole.a);
  EXPECT_EQ(joined.b, whole.b);
  EXPECT_EQ(joined.a_error, whole.a_error);
  EXPECT_EQ(joined.used, whole.used);
  ASSERT_EQ(joined.levels.size(), whole.levels.size());
  for (std::size_t k = 0; k < whole.levels.size(); ++k) {
    EXPECT_EQ(joined.levels[k].mean, whole.levels[k].mean);
    EXPECT_EQ(joined.levels[k].variance, whole.levels[k].variance);
  }
}

TEST(Anscombe, StabilisesAndInvertsPoissonGaussianMeans) {
  constexpr int kDraws = 20000;
  struct Case {
    double a, b, x;
  };
  // Peaks 10 to 100 of the 0-255 scale with a Gaussian floor, from the shadows to the highlights.
  const Case cases[] = {{25.5, 9.0, 5.0},   {25.5, 9.0, 60.0},  {25.5, 9.0, 250.0},
                        {8.5, 9.0, 1.0},    {8.5, 9.0, 40.0},   {8.5, 9.0, 200.0},
                        {2.55, 9.0, 20.0},  {2.55, 9.0, 128.0}, {1.0, 0.0, 100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a " + std::to_string(c.a) + " b " + std::to_string(c.b) + " x " + std::to_string(c.x));
    Normal normal(5);
    double sum = 0.0, squares = 0.0;
    for (int k = 0; k < kDraws; ++k) {
      const double z = c.a * poisson(normal.engine(), c.x / c.a) + std::sqrt(c.b) * normal();
      const double f = anscombe_forward(z, c.a, c.b);
      sum += f;
      squares += f * f;
    }
    const double mean = sum / kDraws, deviation = std::sqrt(squares / kDraws - mean * mean);
    // The unbiased inverse of the transformed mean gives the clean value back, to a small share
    // of the noise deviation there (the Monte-Carlo error alone is about 1 % of it).
    EXPECT_NEAR(anscombe_inverse(mean, c.a, c.b), c.x, 0.06 * std::sqrt(c.a * c.x + c.b) + 0.02 * c.a);
    // Unit deviation once x / a is above about 1.
    if (c.x / c.a >= 1.0) {
      EXPECT_NEAR(deviation, 1.0, 0.1);
    }
  }
  // Monotone and at 0 below the floor of the closed form.
  EXPECT_EQ(anscombe_inverse(0.5, 8.5, 9.0), 0.0);
  double previous = 0.0;
  for (double d = 0.8; d < 40.0; d += 0.05) {
    const double x = anscombe_inverse(d, 8.5, 9.0);
    EXPECT_GE(x, previous) << d;
    previous = x;
  }
}

TEST(NoiseFit, FindsKnownAAndB) {
  // The fit's tolerance on these 256 x 256 ramps: a within 10 %, the noise deviation at every
  // level within 15 % (b alone is a small part of the variance and is held to the deviation).
  struct Case {
    const char* what;
    double a, b;
    bool quantise;
  };
  const Case cases[] = {{"peak 30, float", 8.5, 9.0, false},
                        {"peak 30, 8-bit", 8.5, 9.0, true},
                        {"peak 100, 8-bit", 2.55, 9.0, true},
                        {"gain 1, floor 25, 8-bit", 1.0, 25.0, true}};
  const std::size_t n = 256;
  const std::vector<float> clean = ramp(n, n, 10.0, 230.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> z = poisson_gaussian(clean, c.a, c.b, 11, c.quantise);
    const VarianceFit fit = fit_poisson_gaussian(z.data(), n, n, 1);
    EXPECT_GE(fit.used, 8u);
    EXPECT_NEAR(fit.a, c.a, 0.1 * c.a);
    for (double x : {10.0, 50.0, 120.0, 230.0})
      EXPECT_NEAR(std::sqrt(fit.a * x + fit.b), std::sqrt(c.a * x + c.b), 0.15 * std::sqrt(c.a * x + c.b)) << x;
    const NoiseEstimate e = estimate_noise(z.data(), n, n, 1, c.quantise ? 1.0 : 0.0);
    EXPECT_EQ(e.model.kind, NoiseKind::poisson_gaussian);
    EXPECT_TRUE(e.warnings.empty());
  }
  // Much of the image black at a low photon count: the dark level, of tiny variance and many
  // blocks, must not outweigh the others in the weighted fit.
  {
    SCOPED_TRACE("peak 10, half black");
    std::vector<float> half = ramp(n, n, 20.0, 250.0);
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n / 2; ++x) half[y * n + x] = 0.0f;
    const std::vector<float> z = poisson_gaussian(half, 25.5, 9.0, 13, true);
    const NoiseEstimate e = estimate_noise(z.data(), n, n, 1, 1.0);
    EXPECT_EQ(e.model.kind, NoiseKind::poisson_gaussian);
    EXPECT_NEAR(e.fit.a, 25.5, 0.15 * 25.5);
  }
  // Gaussian noise, clipped or not, has no brightness trend and is chosen as gaussian.
  for (double sigma : {5.0, 30.0}) {
    SCOPED_TRACE("gaussian " + std::to_string(sigma));
    const std::vector<float> z = gaussian(ramp(n, n, 0.0, 255.0), sigma, 3, true);
    const NoiseEstimate e = estimate_noise(z.data(), n, n, 1, 1.0);
    EXPECT_EQ(e.model.kind, NoiseKind::gaussian);
    EXPECT_NEAR(e.model.sigma, sigma, 0.05 * sigma);
    EXPECT_NEAR(std::sqrt(e.fit.b + 128.0 * e.fit.a), sigma, 0.1 * sigma);
  }
}

TEST(NoiseEstimate, WarnsWhenTheEstimateIsImplausible) {
  using W = NoiseWarning;
  const std::size_t n = 128;
  const std::vector<float> clean = ramp(n, n, 20.0, 230.0);
  // Plain white noise: nothing to say.
  const std::vector<float> white = gaussian(clean, 10.0, 1, true);
  EXPECT_EQ(estimate_noise(white.data(), n, n, 1, 1.0).warnings, std::vector<W>());
  // A quantised noise-free ramp: under half a step (and its rounding error is not white).
  std::vector<float> rounded = clean;
  for (float& v : rounded) v = std::round(v);
  EXPECT_EQ(estimate_noise(rounded.data(), n, n, 1, 1.0).warnings,
            (std::vector<W>{W::below_quantisation, W::fine_detail_removed}));
  // The same as float data has no quantisation step to be below.
  EXPECT_EQ(estimate_noise(clean.data(), n, n, 1, 0.0).warnings, std::vector<W>());
  // Noise blurred by a 2 x 2 box (as resampling or compression would): the finest scale lost.
  const std::vector<float> noise = gaussian(clean, 10.0, 2, false);
  std::vector<float> blurred = noise;
  for (std::size_t y = 0; y + 1 < n; ++y)
    for (std::size_t x = 0; x + 1 < n; ++x)
      blurred[y * n + x] = (noise[y * n + x] + noise[y * n + x + 1] + noise[(y + 1) * n + x] +
                            noise[(y + 1) * n + x + 1]) / 4.0f;
  EXPECT_EQ(estimate_noise(blurred.data(), n, n, 1, 0.0).warnings,
            std::vector<W>{W::fine_detail_removed});
  // Under 64 x 64 pixels: too few blocks.
  const std::vector<float> small = gaussian(ramp(60, 60, 20.0, 230.0), 10.0, 4, true);
  EXPECT_EQ(estimate_noise(small.data(), 60, 60, 1, 1.0).warnings,
            std::vector<W>{W::few_smooth_blocks});
  // Poisson-Gaussian asked for on Gaussian noise: taken as gaussian, and said so.
  const NoiseEstimate asked = estimate_noise(white.data(), n, n, 1, 1.0, NoiseChoice::poisson_gaussian);
  if (asked.fit.a > 0.0) {
    EXPECT_EQ(asked.model.kind, NoiseKind::poisson_gaussian);
  } else {
    EXPECT_EQ(asked.model.kind, NoiseKind::gaussian);
    EXPECT_EQ(asked.warnings, std::vector<W>{W::no_brightness_trend});
  }
  EXPECT_THROW(estimate_noise(white.data(), 1, n, 1, 1.0), std::invalid_argument);
}

TEST(ClipCorrection, OnlyWhenAskedAndOnlyForClippedSamples) {
  const std::size_t n = 64;
  DenoiseSettings plain;
  plain.method = *find_method("posterior");
  DenoiseSettings corrected = plain;
  corrected.clip_correction = true;
  const auto run = [&](std::vector<float> image, const NoiseModel& model, const DenoiseSettings& s) {
    denoise_image(image.data(), n, n, 1, model, s);
    return image;
  };
  const auto sigma_run = [&](std::vector<float> image, float sigma) {
    denoise_image(image.data(), n, n, 1, sigma, plain);
    return image;
  };
  // Dark content clipped at 0: the switch changes the result, off it is the sigma overload.
  const std::vector<float> dark = gaussian(ramp(n, n, 0.0, 60.0), 20.0, 8, true);
  EXPECT_EQ(run(dark, gaussian_noise(20.0), plain), sigma_run(dark, 20.0f));
  const std::vector<float> fixed = run(dark, gaussian_noise(20.0), corrected);
  EXPECT_NE(fixed, sigma_run(dark, 20.0f));
  for (float v : fixed) ASSERT_TRUE(v >= 0.0f && v <= 255.0f);
  // The correction lowers the error of the dark end, where the clipped noise biased the mean up.
  const std::vector<float> clean = ramp(n, n, 0.0, 60.0);
  const auto mse = [&](const std::vector<float>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) s += (v[i] - std::fmax(clean[i], 0.0f)) * (v[i] - std::fmax(clean[i], 0.0f));
    return s / v.size();
  };
  EXPECT_LT(mse(fixed), mse(sigma_run(dark, 20.0f)));
  // Nothing at the bounds: the correction has nothing to do.
  const std::vector<float> mid = gaussian(ramp(n, n, 100.0, 150.0), 5.0, 9, true);
  EXPECT_EQ(run(mid, gaussian_noise(5.0), corrected), sigma_run(mid, 5.0f));
  // Never under poisson-gaussian.
  const NoiseModel pg = poisson_gaussian_noise(2.0, 4.0);
  EXPECT_EQ(run(dark, pg, corrected), run(dark, pg, plain));
  // A refused image changes nothing, also under the transform.
  std::vector<float> two(2 * n * n, 7.0f);
  EXPECT_THROW(denoise_image(two.data(), n, n, 2, pg, plain), std::invalid_argument);
  EXPECT_EQ(two, std::vector<float>(2 * n * n, 7.0f));
}

}  // namespace
