#include "denoise/noise_estimate.h"

#include <algorithm>
#include <stdexcept>

#include "denoise/denoise_image.h"
#include "denoise/sigma_estimate.h"

namespace pyrclean {

namespace {

// Poisson-Gaussian is chosen when the fitted variance at the brightest measured level is at
// least this many times the one at the darkest, with a this many standard errors above 0.
constexpr double kTrendRatio = 2.0;
constexpr double kTrendErrors = 4.0;
// A noise deviation under this share of a quantisation step is implausible for the file.
constexpr double kQuantisationShare = 0.5;
// White noise gives the finest scale the noise of the second finest; under this share of it
// the finest details are taken as removed.
constexpr double kFineShare = 0.5;
// Fewer 2 x 2 blocks than this (a 64 x 64 image) make too few smooth ones to measure on.
constexpr std::size_t kFewBlocks = 1024;

// The 2 x 2 block means of every plane: the image at half resolution, where white noise of
// deviation sigma has the deviation sigma / 2.
std::vector<float> half_resolution(const float* samples, std::size_t nx, std::size_t ny,
                                   std::size_t nc) {
  const std::size_t hx = nx / 2, hy = ny / 2;
  std::vector<float> half(hx * hy * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t j = 0; j < hy; ++j)
      for (std::size_t i = 0; i < hx; ++i) {
        const float* p = samples + c * nx * ny + 2 * j * nx + 2 * i;
        half[(c * hy + j) * hx + i] =
            static_cast<float>((double(p[0]) + p[1] + p[nx] + p[nx + 1]) / 4.0);
      }
  return half;
}

bool rises_with_brightness(const VarianceFit& fit) {
  if (fit.used < 3 || !(fit.a > kTrendErrors * fit.a_error)) return false;
  double lowest = 255.0, highest = 0.0;
  for (const LevelVariance& l : fit.levels) {
    lowest = std::min(lowest, l.mean);
    highest = std::max(highest, l.mean);
  }
  return fit.a * highest + fit.b >= kTrendRatio * (fit.a * lowest + fit.b);
}

}  // namespace

NoiseModel estimated_model(double sigma, const VarianceFit& fit, NoiseChoice choice) {
  const bool trend = fit.a >= kMinGain && (choice == NoiseChoice::poisson_gaussian ||
                                          (choice == NoiseChoice::automatic && rises_with_brightness(fit)));
  return trend ? poisson_gaussian_noise(std::min(fit.a, kMaxGain), std::min(fit.b, kMaxFloor))
               : gaussian_noise(sigma);
}

NoiseEstimate estimate_noise(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                             double sample_step, NoiseChoice choice) {
  if (nx < 2 || ny < 2 || (nc != 1 && nc != 3))
    throw std::invalid_argument("estimate_noise: an image of 1 or 3 planes of at least 2 x 2");
  if (!samples_in_range(samples, nx * ny * nc)) throw std::invalid_argument(sample_range_refusal("estimate_noise"));
  NoiseEstimate e;
  e.sigma = estimate_sigma(samples, nx, ny, nc);
  e.fit = fit_poisson_gaussian(samples, nx, ny, nc);

  e.model = estimated_model(e.sigma, e.fit, choice);
  const bool trend = e.model.kind == NoiseKind::poisson_gaussian;

  if (sample_step > 0.0 && e.sigma < kQuantisationShare * sample_step)
    e.warnings.push_back(NoiseWarning::below_quantisation);
  if (nx >= 4 && ny >= 4) {
    const std::vector<float> half = half_resolution(samples, nx, ny, nc);
    const double coarse = 2.0 * estimate_sigma(half.data(), nx / 2, ny / 2, nc);
    if (coarse > 0.0 && e.sigma < kFineShare * coarse)
      e.warnings.push_back(NoiseWarning::fine_detail_removed);
  }
  if ((nx / 2) * (ny / 2) < kFewBlocks) e.warnings.push_back(NoiseWarning::few_smooth_blocks);
  if (choice == NoiseChoice::poisson_gaussian && !trend)
    e.warnings.push_back(NoiseWarning::no_brightness_trend);
  return e;
}

const char* noise_warning_text(NoiseWarning warning) {
  switch (warning) {
    case NoiseWarning::below_quantisation:
      return "the noise measured is under half a quantisation step of the file: the picture "
             "looks synthetic or already denoised, and denoising it will mostly remove detail";
    case NoiseWarning::fine_detail_removed:
      return "the finest details look removed (JPEG compression, resampling or filtering): the "
             "noise is not white and the estimate is likely too low";
    case NoiseWarning::few_smooth_blocks:
      return "the image is too small (under about 64 x 64 pixels) for a steady noise estimate";
    case NoiseWarning::no_brightness_trend:
      return "no rise of the noise with brightness can be measured: denoised as gaussian noise";
    case NoiseWarning::residual_texture:
      return "the residual (input minus output) holds texture the noise estimate did not predict: "
             "the estimate was too high for the textured parts";
    case NoiseWarning::residual_untouched:
      return "the output stayed near the input where the noise estimate predicted noise: the "
             "estimate looks too high";
    case NoiseWarning::fallback_plain:
      return "denoised again under the plain one-deviation noise estimate (gaussian)";
    case NoiseWarning::left_unchanged:
      return "no noise estimate passed the residual check: the output is the input unchanged "
             "(give the noise deviation to denoise it)";
    case NoiseWarning::output_near_input:
      return "the output kept most of the finest detail of the input's smoothest parts: little "
             "noise was found to remove (give the noise deviation if there is more)";
  }
  return "";
}

}  // namespace pyrclean
