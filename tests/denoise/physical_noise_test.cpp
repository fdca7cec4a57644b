// The physical noise model: the transfer curves, the line a x + b fitted in linear light to
// levels measured on a file's samples (an outlier left out, noise added to the samples refused),
// the composite transform's stabilised noise and unbiased inverse, and the camera estimate that
// takes the model only where the file's curve is known and the noise follows it.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/camera_noise.h"
#include "denoise/noise_level.h"
#include "denoise/physical_noise.h"
#include "denoise/transfer_curve.h"
#include "tests/support/normal.h"

using namespace pyrclean;

namespace {

using testing_support::Normal;

// Photon noise of developed photographs, on the 0-255 scale in linear light.
constexpr double kGain = 2.0, kFloor = 16.0;

// A sample of clean file value v under the model: Gaussian in linear light, clipped, encoded.
double noisy_sample(const TransferCurve& t, double v, double n) {
  const double u = 255.0 * t.decode(v / 255.0);
  return 255.0 * t.encode((u + std::sqrt(kGain * u + kFloor) * n) / 255.0);
}

// Levels as the camera estimate measures them on a file's samples: deviation(v) at 12 means.
template <class Deviation>
NoiseLevelFit levels_of(const Deviation& deviation) {
  NoiseLevelFit fit;
  for (double v = 30.0; v <= 240.0; v += 19.0) fit.levels.push_back(NoiseLevel{v, deviation(v), 400, true});
  return fit;
}

// The model's deviation on the file's samples at v (away from the clip).
double model_deviation(const TransferCurve& t, double v) {
  const double x = t.decode(v / 255.0);
  return t.slope(x) * std::sqrt(kGain * 255.0 * x + kFloor);
}

}  // namespace

TEST(TransferCurve, DecodeEncodeAndSlope) {
  for (const TransferCurve& t : {srgb_transfer(), gamma_transfer(2.2), gamma_transfer(1.0)}) {
    for (double v : {0.0, 0.01, 0.04, 0.3, 0.77, 1.0}) EXPECT_NEAR(t.encode(t.decode(v)), v, 1e-12) << v;
    for (double x : {0.002, 0.05, 0.4, 0.9}) {
      const double h = 1e-7;
      EXPECT_NEAR(t.slope(x), (t.encode(x + h) - t.encode(x - h)) / (2.0 * h), 1e-4 * t.slope(x)) << x;
    }
  }
  EXPECT_FALSE(TransferCurve().known());
  EXPECT_DOUBLE_EQ(TransferCurve().decode(0.3), 0.3);
  EXPECT_DOUBLE_EQ(srgb_transfer().decode(1.5), 1.0);
}

TEST(PhysicalNoise, LineFittedInLinearLightAndRefusedForNoiseOnTheSamples) {
  const TransferCurve t = srgb_transfer();
  // The model's levels, one of them doubled (texture): the line comes back, the outlier left out.
  NoiseLevelFit levels = levels_of([&](double v) { return model_deviation(t, v); });
  levels.levels[5].sigma *= 2.0;
  const std::optional<LinearLightFit> fit = fit_linear_light(levels, t);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->a, kGain, 1e-6 * kGain);
  EXPECT_NEAR(fit->b, kFloor, 1e-6 * kFloor);
  EXPECT_EQ(fit->used, levels.levels.size() - 1);
  EXPECT_LT(fit->residual, 1e-9);

  const std::optional<NoiseLevelFunction> curve = physical_noise_curve(levels, t);
  ASSERT_TRUE(curve);
  ASSERT_TRUE(curve->linear);
  EXPECT_TRUE(std::is_sorted(curve->x.begin(), curve->x.end()));
  // Where the noise is small beside the light and away from the clip, the curve is the model's
  // deviation on the samples.
  for (double v : {128.0, 200.0}) EXPECT_NEAR(curve->at(v) / model_deviation(t, v), 1.0, 0.02) << v;

  // Noise of one deviation added to the samples themselves, a curve that says nothing, too few
  // levels: no physical model.
  EXPECT_FALSE(physical_noise_curve(levels_of([](double) { return 10.0; }), t));
  EXPECT_FALSE(physical_noise_curve(levels, TransferCurve()));
  NoiseLevelFit few = levels;
  few.levels.resize(2);
  EXPECT_FALSE(physical_noise_curve(few, t));
}

TEST(PhysicalNoise, CompositeTransformStabilisesAndInvertsUnbiased) {
  for (const TransferCurve& t : {srgb_transfer(), gamma_transfer(2.2)}) {
    const StabilisingTransform transform(*physical_noise_curve(levels_of([&](double v) { return model_deviation(t, v); }), t));
    Normal normal(11);
    // Down to the deep shadows, where most of the noise is clipped in linear light, the mean
    // transformed value inverts to the clean value; where the noise is small beside the light,
    // its deviation is k.
    for (double v : {12.0, 60.0, 110.0, 150.0, 240.0}) {
      double sum = 0.0, square = 0.0;
      const int n = 400000;
      for (int i = 0; i < n; ++i) {
        const double d = transform.forward(noisy_sample(t, v, normal()));
        sum += d;
        square += d * d;
      }
      const double mean = sum / n, deviation = std::sqrt(square / n - mean * mean);
      if (v >= 110.0 && v <= 150.0) {
        EXPECT_NEAR(deviation / transform.deviation(), 1.0, 0.03) << v;
      }
      EXPECT_NEAR(transform.inverse(mean), v, 0.1 + 0.004 * v) << v;
    }
  }
}

TEST(PhysicalNoise, CameraEstimateTakesTheModelWhereTheCurveIsKnown) {
  const std::size_t nx = 256, ny = 192;
  const TransferCurve t = srgb_transfer();
  Normal normal(5);
  std::vector<float> photons(nx * ny), added(nx * ny);
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x) {
      const double v = 8.0 + 240.0 * static_cast<double>(x) / (nx - 1) + 4.0 * std::sin(y / 13.0);
      photons[y * nx + x] = static_cast<float>(std::round(noisy_sample(t, v, normal())));
      added[y * nx + x] = static_cast<float>(std::clamp(std::round(v + 12.0 * normal()), 0.0, 255.0));
    }
  const CameraNoise physical = estimate_camera_noise(photons.data(), nx, ny, 1, ChromaSampling::unknown, t);
  ASSERT_TRUE(physical.stabilised);
  ASSERT_TRUE(physical.levels.curve.linear);
  EXPECT_NEAR(physical.levels.curve.linear->a, kGain, 0.25 * kGain);
  EXPECT_NEAR(physical.levels.curve.linear->b, kFloor, 0.35 * kFloor);

  // The same file with no curve said, or as a 4:2:0 file: the curve measured on the samples,
  // the estimate of old to the bit.
  const CameraNoise plain = estimate_camera_noise(photons.data(), nx, ny, 1);
  EXPECT_FALSE(plain.levels.curve.linear);
  EXPECT_EQ(estimate_camera_noise(photons.data(), nx, ny, 1, ChromaSampling::subsampled, t).levels.curve.x,
            estimate_camera_noise(photons.data(), nx, ny, 1, ChromaSampling::subsampled).levels.curve.x);
  // Noise added to the samples of an sRGB file is no sensor's: its own curve stays.
  EXPECT_FALSE(estimate_camera_noise(added.data(), nx, ny, 1, ChromaSampling::unknown, t).levels.curve.linear);
}
