// Camera noise: the stabilising transform (its noise deviation and unbiased inverse), the
// noise-level curve on noise that falls with brightness, the per-scale
// channel measurement on white and on 2 x 2 replicated (4:2:0-like) noise, the whole
// estimate and denoising on a synthetic colour picture, and the estimate from parts' records.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/camera_noise.h"
#include "denoise/color.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_level.h"
#include "denoise/sigma_estimate.h"
#include "tests/support/normal.h"

using namespace pyrclean;

namespace {

using testing_support::Normal;

double clip(double v) { return std::min(std::max(v, 0.0), 255.0); }

// A smooth picture: a ramp from 10 to 245 across, a gentle wave down.
double smooth(std::size_t x, std::size_t y, std::size_t nx) {
  return 10.0 + 235.0 * static_cast<double>(x) / static_cast<double>(nx - 1) +
         6.0 * std::sin(static_cast<double>(y) / 17.0);
}

// The falling noise of a developed photograph, brightness x on 0-255.
double falling(double x) { return 14.0 - 0.035 * x; }

}  // namespace

TEST(StabilisingTransform, FlatCurveIsTheIdentityAndFallingCurveIsStabilised) {
  NoiseLevelFunction flat;
  flat.x = {0.0, 255.0};
  flat.sigma = {5.0, 5.0};
  const StabilisingTransform identity(flat);
  EXPECT_NEAR(identity.deviation(), 5.0, 1e-9);
  for (double y : {0.0, 17.5, 128.0, 255.0}) EXPECT_NEAR(identity.forward(y), y, 1e-9);

  NoiseLevelFunction curve;
  for (double x = 0.0; x <= 255.0; x += 15.0) {
    curve.x.push_back(x);
    curve.sigma.push_back(falling(x));
  }
  const StabilisingTransform t(curve);
  Normal normal(7);
  // Away from the clip, the transformed noise has the deviation k at every brightness, and the
  // inverse of the mean transformed value gives the clean value back, near the clip too.
  for (double x : {3.0, 40.0, 120.0, 200.0, 250.0}) {
    double sum = 0.0, square = 0.0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
      const double d = t.forward(clip(x + falling(x) * normal()));
      sum += d;
      square += d * d;
    }
    const double mean = sum / n, deviation = std::sqrt(square / n - mean * mean);
    if (x > 3.0 * falling(x) && x < 255.0 - 3.0 * falling(x)) {
      EXPECT_NEAR(deviation / t.deviation(), 1.0, 0.03) << x;
    }
    EXPECT_NEAR(t.inverse(mean), x, 0.15) << x;
  }
}

// The inverse's table search on curves whose expected values crowd into a few cells (a steep
// rise: most of the range in the shadows) or stand still (a flat top): on a dense sweep of the
// transformed range and beyond it the inverse never falls, stays on [0, 255], and the array
// forms give the single-value forms' floats.
TEST(StabilisingTransform, InverseNeverFallsAndArrayFormsMatch) {
  const auto curve_of = [](double (*sigma)(double)) {
    NoiseLevelFunction c;
    for (double x = 0.0; x <= 255.0; x += 5.0) {
      c.x.push_back(x);
      c.sigma.push_back(sigma(x));
    }
    return c;
  };
  double (*const steep)(double) = [](double x) { return 0.3 + 0.0008 * x * x; };
  double (*const plateau)(double) = [](double x) { return x < 200.0 ? 3.0 : 60.0; };
  for (double (*sigma)(double) : {falling, steep, plateau}) {
    const StabilisingTransform t(curve_of(sigma));
    std::vector<float> d, x;
    for (int i = -2000; i <= 262000; ++i) d.push_back(static_cast<float>(i / 1000.0));
    x = d;
    t.inverse(x.data(), x.size());
    double previous = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const double v = t.inverse(d[i]);
      ASSERT_GE(v, previous) << d[i];
      ASSERT_LE(v, 255.0) << d[i];
      ASSERT_EQ(x[i], static_cast<float>(v)) << d[i];
      previous = v;
    }
    std::vector<float> y(d.begin(), d.end()), z(d.size());
    t.forward(y.data(), y.size());
    for (std::size_t i = 0; i < d.size(); ++i) z[i] = static_cast<float>(t.forward(d[i]));
    EXPECT_EQ(y, z);
  }
}

TEST(NoiseLevels, FallingNoiseIsFollowed) {
  const std::size_t nx = 512, ny = 384;
  Normal normal(11);
  std::vector<float> samples(nx * ny);
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x) {
      const double v = smooth(x, y, nx);
      samples[y * nx + x] = static_cast<float>(clip(v + falling(v) * normal()));
    }
  const NoiseLevelFit fit = measure_noise_levels(samples.data(), nx, ny, 1);
  ASSERT_GE(fit.curve.x.size(), 8u);
  EXPECT_GT(fit.curve.spread(), 1.5);
  for (double x : {40.0, 100.0, 135.0, 180.0, 220.0})
    EXPECT_NEAR(fit.curve.at(x) / falling(x), 1.0, 0.12) << x;
}

TEST(NoiseByScale, WhiteAndReplicatedNoise) {
  const std::size_t nx = 256, ny = 256;
  Normal normal(5);
  std::vector<float> white(nx * ny), replicated(nx * ny);
  for (float& v : white) v = static_cast<float>(128.0 + 10.0 * normal());
  for (std::size_t y = 0; y < ny; y += 2)
    for (std::size_t x = 0; x < nx; x += 2) {
      const float v = static_cast<float>(128.0 + 10.0 * normal());
      for (std::size_t k : {y * nx + x, y * nx + x + 1, (y + 1) * nx + x, (y + 1) * nx + x + 1})
        replicated[k] = v;
    }
  const ChannelNoiseLevel w = noise_by_scale(white.data(), nx, ny, 1, {})[0];
  for (double s : w.by_scale) EXPECT_NEAR(s, 10.0, 0.8);
  EXPECT_NEAR(w.rms, 10.0, 0.6);
  // Replicated noise of deviation 10: no finest scale, twice the white figure at the next ones,
  // and an RMS of 10.
  const ChannelNoiseLevel r = noise_by_scale(replicated.data(), nx, ny, 1, {})[0];
  EXPECT_LT(r.by_scale[0], 0.1);
  EXPECT_NEAR(r.by_scale[1], 20.0, 2.0);
  EXPECT_NEAR(r.rms, 10.0, 1.0);
}

TEST(CameraNoise, ChannelsMeasuredApartAndDenoised) {
  const std::size_t nx = 192, ny = 160, n = nx * ny;
  struct Case {
    const char* name;
    bool subsampled;
  };
  for (const Case& c : {Case{"4:4:4", false}, Case{"4:2:0-like", true}}) {
    Normal normal(3);
    // Opponent planes: luminance with white noise 12, chroma with white noise 12 or with noise
    // of 5 replicated over 2 x 2 blocks.
    PlaneList planes(3, Plane(ny, nx));
    std::vector<double> chroma(2 * n);
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        planes[0](y, x) = static_cast<float>(std::sqrt(3.0) * (60.0 + 0.5 * smooth(x, y, nx)) + 12.0 * normal());
        for (std::size_t k = 1; k < 3; ++k) {
          const bool lead = y % 2 == 0 && x % 2 == 0;
          const double noise = c.subsampled ? (lead ? 5.0 * normal() : planes[k](y - y % 2, x - x % 2))
                                            : 12.0 * normal();
          planes[k](y, x) = static_cast<float>(noise);
        }
      }
    const PlaneList noisyOpponent = planes;
    ColorTransform(planes, static_cast<int>(nx), static_cast<int>(ny), ColorDirection::to_rgb);
    std::vector<float> samples(3 * n);
    for (std::size_t k = 0; k < 3; ++k)
      std::copy_n(planes[k].data(), n, samples.data() + k * n);

    const CameraNoise noise = estimate_camera_noise(samples.data(), nx, ny, 3);
    EXPECT_FALSE(noise.stabilised) << c.name;
    EXPECT_EQ(noise.chroma_subsampled, c.subsampled) << c.name;
    EXPECT_NEAR(noise.sigmas[0], 12.0, 1.2) << c.name;
    for (std::size_t k = 1; k < 3; ++k)
      EXPECT_NEAR(noise.sigmas[k], c.subsampled ? 5.0 : 12.0, c.subsampled ? 1.0 : 1.2) << c.name;

    // Denoised, every channel comes closer to its clean version.
    DenoiseSettings settings;
    settings.method = *find_method("fast");
    std::vector<float> out = samples;
    denoise_camera_noise(out.data(), nx, ny, 3, noise, settings);
    PlaneList result(3, Plane(ny, nx));
    for (std::size_t k = 0; k < 3; ++k) std::copy_n(out.data() + k * n, n, result[k].data());
    ColorTransform(result, static_cast<int>(nx), static_cast<int>(ny), ColorDirection::to_opponent);
    for (std::size_t k = 0; k < 3; ++k) {
      double before = 0.0, after = 0.0;
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
          const double clean = k == 0 ? std::sqrt(3.0) * (60.0 + 0.5 * smooth(x, y, nx)) : 0.0;
          before += std::pow(noisyOpponent[k](y, x) - clean, 2);
          after += std::pow(result[k](y, x) - clean, 2);
        }
      EXPECT_LT(after, 0.25 * before) << c.name << " channel " << k;
    }
  }
}

namespace {

// Each figure of two estimates, to the bit.
void expect_same(const CameraNoise& a, const CameraNoise& b) {
  ASSERT_EQ(a.levels.levels.size(), b.levels.levels.size());
  for (std::size_t k = 0; k < a.levels.levels.size(); ++k) {
    EXPECT_EQ(a.levels.levels[k].mean, b.levels.levels[k].mean);
    EXPECT_EQ(a.levels.levels[k].sigma, b.levels.levels[k].sigma);
    EXPECT_EQ(a.levels.levels[k].blocks, b.levels.levels[k].blocks);
    EXPECT_EQ(a.levels.levels[k].kept, b.levels.levels[k].kept);
  }
  EXPECT_EQ(a.levels.curve.x, b.levels.curve.x);
  EXPECT_EQ(a.levels.curve.sigma, b.levels.curve.sigma);
  EXPECT_EQ(a.level_scale, b.level_scale);
  EXPECT_EQ(a.stabilised, b.stabilised);
  EXPECT_EQ(a.sigmas, b.sigmas);
  ASSERT_EQ(a.channels.size(), b.channels.size());
  for (std::size_t c = 0; c < a.channels.size(); ++c) {
    EXPECT_EQ(a.channels[c].by_scale, b.channels[c].by_scale);
    EXPECT_EQ(a.channels[c].diagonal, b.channels[c].diagonal);
    EXPECT_EQ(a.channels[c].rms, b.channels[c].rms);
  }
  EXPECT_EQ(a.coloured, b.coloured);
  ASSERT_EQ(a.fallback.has_value(), b.fallback.has_value());
  if (a.fallback) {
    EXPECT_EQ(a.fallback->kind, b.fallback->kind);
    EXPECT_EQ(a.fallback->sigma, b.fallback->sigma);
    EXPECT_EQ(a.fallback->a, b.fallback->a);
    EXPECT_EQ(a.fallback->b, b.fallback->b);
  }
  EXPECT_EQ(a.fine_detail_removed, b.fine_detail_removed);
  EXPECT_EQ(a.chroma_subsampled, b.chroma_subsampled);
}

// The samples of `region` (planar) cut from an nx x ny image.
std::vector<float> region_of(const std::vector<float>& image, std::size_t nc, const SampleRegion& r) {
  std::vector<float> out;
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = r.y; y < r.y + r.height; ++y)
      for (std::size_t x = r.x; x < r.x + r.width; ++x) out.push_back(image[(c * r.ny + y) * r.nx + x]);
  return out;
}

}  // namespace

// Four parts cut at odd places, each measured from its samples and the 16 pixels around it,
// give the whole image's estimate: a falling curve (stabilised, a second pass through the
// transform), chroma noise replicated 2 x 2 (coloured channels), and a dark clipped grey picture
// (the plain model's fallback).
TEST(CameraNoise, RecordsOfPartsGiveTheWholeImagesEstimate) {
  struct Case {
    const char* name;
    std::size_t nc;
    bool falling, replicated_chroma, dark;
  };
  const Case cases[] = {{"falling colour", 3, true, false, false},
                        {"replicated chroma", 3, false, true, false},
                        {"dark clipped grey", 1, false, false, true}};
  const std::size_t nx = 236, ny = 190;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Normal normal(11);
    std::vector<float> image(nx * ny * t.nc);
    for (std::size_t c = 0; c < t.nc; ++c)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
          const double clean = t.dark ? 4.0 + 3.0 * std::sin(x / 9.0) : smooth(x, y, nx) + 3.0 * c;
          const double sigma = t.falling ? falling(clean) : 6.0;
          const double n = t.replicated_chroma ? 0.0 : sigma * normal();
          image[(c * ny + y) * nx + x] = static_cast<float>(std::round(clip(clean + n)));
        }
    if (t.replicated_chroma) {
      // Luminance noise per pixel, colour noise per 2 x 2 block.
      std::vector<double> chroma((nx / 2 + 1) * (ny / 2 + 1) * 2);
      for (double& v : chroma) v = 5.0 * normal();
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
          const double l = 6.0 * normal(), u = chroma[2 * ((y / 2) * (nx / 2 + 1) + x / 2)],
                       v = chroma[2 * ((y / 2) * (nx / 2 + 1) + x / 2) + 1];
          const double add[3] = {l + u + v, l - 2.0 * v, l - u + v};
          for (std::size_t c = 0; c < 3; ++c) {
            float& s = image[(c * ny + y) * nx + x];
            s = static_cast<float>(std::round(clip(s + add[c])));
          }
        }
    }
    const CameraNoise whole = estimate_camera_noise(image.data(), nx, ny, t.nc);
    EXPECT_EQ(whole.stabilised, t.falling);
    EXPECT_EQ(whole.fallback.has_value(), t.dark);
    if (t.replicated_chroma) {
      EXPECT_TRUE(whole.coloured[1] && whole.coloured[2]);
    }

    const std::size_t cx = 101, cy = 77;
    const PixelRange parts[4] = {{0, cx, 0, cy}, {cx, nx, 0, cy}, {0, cx, cy, ny}, {cx, nx, cy, ny}};
    std::vector<SampleRegion> regions;
    std::vector<std::vector<float>> samples;
    std::vector<CameraRecords> records;
    for (const PixelRange& p : parts) {
      const std::size_t x = p.x0 >= 16 ? p.x0 - 16 : 0, y = p.y0 >= 16 ? p.y0 - 16 : 0;
      const SampleRegion r{nx, ny, x, y, std::min(nx, p.x1 + 16) - x, std::min(ny, p.y1 + 16) - y};
      regions.push_back(r);
      samples.push_back(region_of(image, t.nc, r));
      records.push_back(camera_records(samples.back().data(), r, t.nc, p));
    }
    // Read from fewer samples than it needs, a part is refused.
    SampleRegion short_region = regions[3];
    short_region.x += 4;
    short_region.width -= 4;
    EXPECT_THROW(camera_records(region_of(image, t.nc, short_region).data(), short_region, t.nc, parts[3]),
                 std::invalid_argument);

    // The parts in another order than the image's.
    const std::vector<const CameraRecords*> all = {&records[3], &records[0], &records[2], &records[1]};
    const CameraNoise levels = camera_levels(all);
    std::vector<NoiseScaleRecords> domain;
    for (std::size_t k = 0; k < 4; ++k)
      domain.push_back(levels.stabilised ? camera_domain_records(samples[k].data(), regions[k], t.nc, parts[k], levels)
                                         : records[k].plain);
    std::vector<const NoiseScaleRecords*> domain_parts;
    for (const NoiseScaleRecords& d : domain) domain_parts.push_back(&d);
    const CameraNoise joined = camera_noise_from(
        levels, domain_parts, t.nc, ChromaSampling::unknown,
        [&] { return estimate_sigma(image.data(), nx, ny, t.nc); },
        [&] { return estimate_noise(image.data(), nx, ny, t.nc, 0.0).model; });
    expect_same(joined, whole);
  }
}
