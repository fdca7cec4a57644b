// The residual check of a default run: its verdicts on residuals made to order, and the default
// run on pictures whose estimate fails (texture read as noise) and on pictures it gets right.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/denoise.h"
#include "denoise/noise_check.h"
#include "tests/support/dark_texture.h"
#include "tests/support/normal.h"

using namespace pyrclean;

namespace {

using testing_support::dark_foliage;
using testing_support::dark_texture;
using testing_support::grain;
using testing_support::Normal;
using testing_support::poisson;
using testing_support::srgb;
using testing_support::srgb_encoded;

constexpr std::size_t kSide = 192;

double ramp(std::size_t x) { return 30.0 + 190.0 * static_cast<double>(x) / (kSide - 1); }

RunNoise gaussian_run(double sigma) {
  RunNoise r;
  r.model = gaussian_noise(sigma);
  return r;
}

// A stabilised camera estimate whose level rises from 2 to 30 over the brightness.
RunNoise rising_run() {
  CameraNoise c;
  c.stabilised = true;
  c.levels.curve.x = {0.0, 255.0};
  c.levels.curve.sigma = {2.0, 30.0};
  c.sigmas.fill(StabilisingTransform(c.levels.curve).deviation());
  RunNoise r;
  r.camera = c;
  return r;
}

// A picture for the default run: its samples (u8 or u16 interleaved), the clean image on the
// file's 0-1 scale for the error, and the type.
struct Picture {
  SampleType type = SampleType::u8;
  std::vector<std::uint8_t> u8;
  std::vector<std::uint16_t> u16;
  std::vector<double> clean;  // interleaved, 0-1
  ImageView view() {
    void* data = type == SampleType::u8 ? static_cast<void*>(u8.data()) : static_cast<void*>(u16.data());
    return ImageView::interleaved(data, type, kSide, kSide, 3);
  }
  double sample(std::size_t k) const {
    return type == SampleType::u8 ? u8[k] / 255.0 : u16[k] / 65535.0;
  }
};

// The planar clean image put into a Picture with per-sample noise noisy(clean, normal) (0-1).
Picture picture(const std::vector<double>& planar, SampleType type,
                const std::function<double(double, Normal&)>& noisy) {
  Picture p;
  p.type = type;
  const std::size_t n = kSide * kSide;
  Normal normal(23);
  const double top = type == SampleType::u8 ? 255.0 : 65535.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      const double clean = planar[c * n + i];
      const double v = std::round(std::min(std::max(noisy(clean, normal), 0.0), 1.0) * top);
      p.clean.push_back(clean);
      if (type == SampleType::u8)
        p.u8.push_back(static_cast<std::uint8_t>(v));
      else
        p.u16.push_back(static_cast<std::uint16_t>(v));
    }
  return p;
}

}  // namespace

TEST(NoiseCheck, VerdictsOnResidualsMadeToOrder) {
  // Clean: a ramp across. Noise: Gaussian deviation 5. The output is the clean ramp, or the input
  // itself (`kept`). `textured` adds a grain of deviation 25 to the input's left half, which the
  // output does not keep.
  struct Case {
    const char* name;
    bool textured, clipped, kept;
    RunNoise noise;
    CheckVerdict verdict;
  };
  const Case cases[] = {
      {"the right level", false, false, false, gaussian_run(5.0), CheckVerdict::passed},
      {"one level five times too high", false, false, false, gaussian_run(25.0), CheckVerdict::left_untouched},
      {"a rise the residual does not show", false, false, false, rising_run(), CheckVerdict::left_untouched},
      {"texture in the residual", true, false, false, gaussian_run(5.0), CheckVerdict::texture_removed},
      {"the output is the input", false, false, true, gaussian_run(5.0), CheckVerdict::left_untouched},
      {"clipped blocks are not judged", false, true, false, gaussian_run(25.0), CheckVerdict::passed},
  };
  const std::vector<double> g = grain(kSide, 3, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Normal normal(3);
    const std::size_t n = kSide * kSide;
    std::vector<float> in(3 * n), out(3 * n);
    for (std::size_t p = 0; p < 3; ++p)
      for (std::size_t y = 0; y < kSide; ++y)
        for (std::size_t x = 0; x < kSide; ++x) {
          const std::size_t k = p * n + y * kSide + x;
          out[k] = c.clipped ? 0.0f : static_cast<float>(ramp(x));
          const double texture = c.textured && x < kSide / 2 ? 25.0 * g[k] : 0.0;
          in[k] = c.clipped ? 0.0f : static_cast<float>(ramp(x) + texture + 5.0 * normal());
          if (c.kept) out[k] = in[k];
        }
    const NoiseCheck check =
        ResidualProbe(in.data(), kSide, kSide, 3).check(out.data(), NoisePrediction(c.noise, 3));
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.bands.size(), c.clipped ? 0u : 16u);
    // The finest detail the output kept: none of the ramp's, all of the input's.
    EXPECT_NEAR(check.fine_kept, c.kept ? 1.0 : 0.0, 0.01);
    if (c.verdict == CheckVerdict::passed && !c.clipped) {
      for (const CheckBand& b : check.bands) EXPECT_NEAR(b.quiet, 1.0, 0.35);
    }
  }
}

TEST(NoiseCheck, DefaultRunFallsBackWhereTheEstimateFailsAndIsUntouchedWhereItHolds) {
  using W = NoiseWarning;
  struct Case {
    const char* name;
    Picture picture;
    std::vector<W> warnings;  // of the check
  };
  const std::vector<double> foliage = dark_foliage(kSide);
  const std::vector<double> soft = srgb_encoded(dark_texture(kSide, 0.02, 0.6, 0.3, 0.7));
  const auto gaussian = [](double sigma) {
    return [sigma](double v, Normal& normal) { return v + sigma / 255.0 * normal(); };
  };
  Case cases[] = {
      // A dark textured scene in linear light with little photon noise, as a 16-bit file: its
      // texture is read as noise and the run made it worse than its input.
      {"dark forest, 16-bit linear", picture(dark_texture(kSide, 0.01, 0.1, 2.0, 2.0), SampleType::u16,
                                             [](double v, Normal& normal) {
                                               return 0.001 * poisson(v / 0.001, normal) + 0.002 * normal();
                                             }),
       {W::residual_untouched, W::residual_untouched, W::left_unchanged}},
      // Gaussian noise on dark fine-grained foliage, read as noise that rises in the shadows.
      {"dark foliage, gaussian 4", picture(foliage, SampleType::u8, gaussian(4.0)),
       {W::residual_untouched, W::fallback_plain}},
      {"soft texture, gaussian 10", picture(soft, SampleType::u8, gaussian(10.0)), {}},
      {"photon noise through the sRGB curve", picture(dark_texture(kSide, 0.02, 0.6, 0.3, 0.7), SampleType::u8,
                                                      [](double v, Normal& normal) {
                                                        return srgb(0.008 * poisson(v / 0.008, normal) +
                                                                    0.016 * normal());
                                                      }),
       {}},
  };
  // The clean image of the photon-noise case is the encoded one.
  cases[3].picture.clean.clear();
  for (std::size_t i = 0; i < kSide * kSide; ++i)
    for (std::size_t c = 0; c < 3; ++c) cases[3].picture.clean.push_back(soft[c * kSide * kSide + i]);

  Settings settings;
  settings.threads = 2;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageView in = c.picture.view();
    Picture result = c.picture;
    const NoiseReport report = denoise(in, result.view(), Noise::estimated(), settings);
    std::vector<W> checked;
    for (W w : report.warnings)
      if (w == W::residual_texture || w == W::residual_untouched || w == W::fallback_plain ||
          w == W::left_unchanged || w == W::output_near_input)
        checked.push_back(w);
    EXPECT_EQ(checked, c.warnings);
    double before = 0.0, after = 0.0;
    for (std::size_t k = 0; k < c.picture.clean.size(); ++k) {
      before += std::pow(c.picture.sample(k) - c.picture.clean[k], 2);
      after += std::pow(result.sample(k) - c.picture.clean[k], 2);
    }
    EXPECT_LE(after, before);  // never worse than the input
    // The run under the same estimate without the check.
    Picture unchecked = c.picture;
    denoise(in, unchecked.view(), estimate_noise(in).noise, settings);
    double unchecked_error = 0.0;
    for (std::size_t k = 0; k < c.picture.clean.size(); ++k)
      unchecked_error += std::pow(unchecked.sample(k) - c.picture.clean[k], 2);
    if (c.warnings.empty()) {
      // A passing run is the unchecked run, to the byte.
      EXPECT_LT(after, 0.5 * before);
      EXPECT_TRUE(unchecked.u8 == result.u8 && unchecked.u16 == result.u16);
    } else {
      EXPECT_GT(unchecked_error, before);  // the estimate's failure the check caught
      if (c.warnings.back() == W::left_unchanged) {
        EXPECT_TRUE(result.u8 == c.picture.u8 && result.u16 == c.picture.u16);
      }
    }
  }
}
