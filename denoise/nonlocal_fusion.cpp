// nonlocal_fusion.cpp - the SURE-weighted blend of the pyramid and block-matching estimates
// (nonlocal_fusion.h).
#include "denoise/nonlocal_fusion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <utility>

#include "denoise/block_matching.h"
#include "denoise/noise_model.h"
#include "denoise/tiled_image.h"

namespace pyrclean {

namespace {

// The steps of the Monte-Carlo derivatives in units of sigma, the number of probes of the block
// matching, and the probes' seed (the same patterns in every run).
constexpr double kPyramidStep = 0.01, kNonlocalStep = 0.02;
constexpr int kNonlocalProbes = 2;
constexpr unsigned kProbeSeed = 20240104u;

// The pyramid estimate of `noisy` at the white-noise deviation `sigma` (on the library's tile
// grid when `tiled`), the clipping bias undone when `inverse` is given.
std::vector<float> pyramid_estimate(std::vector<float> noisy, std::size_t nx, std::size_t ny,
                                    std::size_t nc, float sigma, const DenoiseSettings& settings,
                                    bool tiled, const ClippedMeanInverse* inverse) {
  if (tiled) {
    TiledImageSettings tiles;
    tiles.method = settings.method;
    tiles.threads = settings.threads;
    tiles.chroma_factor = settings.chroma_factor;
    denoise_image_tiled(noisy.data(), nx, ny, nc, sigma, tiles);
  } else {
    denoise_image(noisy.data(), nx, ny, nc, sigma, settings);
  }
  if (inverse) undo_clip_bias(noisy.data(), noisy.size(), *inverse, 0.0, 255.0);
  return noisy;
}

// The same for the block-matching estimate.
std::vector<float> nonlocal_estimate(std::vector<float> noisy, std::size_t nx, std::size_t ny,
                                     std::size_t nc, float sigma, const DenoiseSettings& settings,
                                     bool tiled, const ClippedMeanInverse* inverse) {
  if (tiled)
    block_matching_denoise_tiled(noisy.data(), nx, ny, nc, sigma, settings.threads, kTileCore,
                                 kTileMargin);
  else
    block_matching_denoise(noisy.data(), nx, ny, nc, sigma, settings.threads);
  if (inverse) undo_clip_bias(noisy.data(), noisy.size(), *inverse, 0.0, 255.0);
  return noisy;
}

// clipped_mean(x) - x and clipped_deviation(x)^2 for noise of deviation sigma clipped to
// [0, 255], read by linear interpolation from a table of step 1/4 from -6 sigma to 255 + 6 sigma
// (its ends beyond it): per sample of a large image the exact forms cost seconds.
class ClippedMoments {
 public:
  explicit ClippedMoments(double sigma) : start_(-6.0 * sigma) {
    const std::size_t n = static_cast<std::size_t>((255.0 + 12.0 * sigma) / kStep) + 2;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = start_ + k * kStep;
      const double deviation = clipped_deviation(x, sigma, 0.0, 255.0);
      bias_.push_back(clipped_mean(x, sigma, 0.0, 255.0) - x);
      variance_.push_back(deviation * deviation);
    }
  }
  // (bias, variance) at x.
  std::pair<double, double> at(double x) const {
    const double t = std::clamp((x - start_) / kStep, 0.0, static_cast<double>(bias_.size() - 1));
    const std::size_t k = std::min(static_cast<std::size_t>(t), bias_.size() - 2);
    const double f = t - k;
    return {bias_[k] + f * (bias_[k + 1] - bias_[k]),
            variance_[k] + f * (variance_[k + 1] - variance_[k])};
  }

 private:
  static constexpr double kStep = 0.25;
  double start_;
  std::vector<double> bias_, variance_;
};

// Adds to `slope`, for every sample i, sign * pattern_i * (estimate(y + eps pattern)_i - base_i)
// / (eps * probes): one probe of the Monte-Carlo derivative of an estimate along its own sample,
// with a fresh pattern of +-1 from `bits`.
template <class Estimate>
void add_probe(const std::vector<float>& noisy, const std::vector<float>& base, double eps,
               int probes, double sign, std::mt19937& bits, const Estimate& estimate,
               std::vector<float>& slope) {
  const std::size_t count = noisy.size();
  std::vector<signed char> pattern(count);
  std::vector<float> moved(count);
  for (std::size_t i = 0; i < count; ++i) {
    pattern[i] = (bits() & 1u) ? 1 : -1;
    moved[i] = static_cast<float>(noisy[i] + eps * pattern[i]);
  }
  const std::vector<float> out = estimate(std::move(moved));
  const double scale = sign / (eps * probes);
  for (std::size_t i = 0; i < count; ++i)
    slope[i] += static_cast<float>(scale * pattern[i] * (static_cast<double>(out[i]) - base[i]));
}

}  // namespace

FusionResult fused_denoise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                           float sigma, const DenoiseSettings& settings, bool tiled,
                           bool keep_estimates) {
  FusionResult result;
  if (nc != 1 && nc != 3)
    throw std::invalid_argument("fused_denoise: an image of 1 or 3 channels is needed");
  if (nx == 0 || ny == 0) throw std::invalid_argument("fused_denoise: an empty image");
  if (!std::isfinite(sigma) || sigma < 0.0f)
    throw std::invalid_argument("fused_denoise: sigma must be finite and >= 0");
  const std::size_t count = nx * ny * nc;
  if (!samples_in_range(samples, count))
    throw std::invalid_argument(sample_range_refusal("fused_denoise"));
  if (sigma == 0.0f) return result;

  const std::vector<float> noisy(samples, samples + count);
  std::unique_ptr<ClippedMeanInverse> inverse;
  float white = sigma;
  if (settings.clip_correction && has_clipped_samples(samples, count)) {
    inverse = std::make_unique<ClippedMeanInverse>(sigma, 0.0, 255.0);
    white = static_cast<float>(clipped_effective_sigma(samples, nx, ny, nc, *inverse));
  }
  const auto pyramid = [&](std::vector<float> y) {
    return pyramid_estimate(std::move(y), nx, ny, nc, white, settings, tiled, inverse.get());
  };
  const auto nonlocal = [&](std::vector<float> y) {
    return nonlocal_estimate(std::move(y), nx, ny, nc, white, settings, tiled, inverse.get());
  };
  std::vector<float> estimatePyramid = pyramid(noisy);
  std::vector<float> estimateNonlocal = nonlocal(noisy);

  // The derivatives of both estimates at each sample along that sample, by Monte-Carlo probes.
  // The pyramid's statistics follow the noise level of its input, so a larger step measures a
  // coherent gain (the moved input holds more noise) rather than the derivative: its step is
  // small, and one probe is enough for a smooth estimate. The block matching's choices (groups,
  // thresholds) jump, which spreads one probe's figure; larger steps average over the jumps but
  // grow the same coherent gain (its thresholds meet a noisier input), so its step is small too
  // and two probes are averaged.
  std::mt19937 bits(kProbeSeed);
  // slope: the pyramid's derivative minus the block matching's.
  std::vector<float> slope(count, 0.0f);
  add_probe(noisy, estimatePyramid, kPyramidStep * sigma, 1, 1.0, bits, pyramid, slope);
  for (int probe = 0; probe < kNonlocalProbes; ++probe)
    add_probe(noisy, estimateNonlocal, kNonlocalStep * sigma, kNonlocalProbes, -1.0, bits,
              nonlocal, slope);

  // The blend's risk is sum (w d + x_nl - x)^2, d = pyramid - nonlocal, x the clean image; its
  // minimum is at w = -sum d (x_nl - x) / sum d^2, and
  //   sum d (x_nl - x) = sum d (x_nl - y) + sum d (y - x).
  // For Gaussian noise Stein's lemma gives E d (y - x) = sigma^2 E dd/dy at every sample. Noise
  // clipped at 0 and 255 has, at clean value x, the mean m(x) and the deviation s(x) of
  // clipped_mean and clipped_deviation: d (y - x) = d (y - m) + d (m - x), whose first term is
  // about s^2 dd/dy to first order. x is taken as the pyramid estimate; dd/dy is `slope`. Plain
  // SURE (the deviation sigma everywhere, no mean shift) misjudges the risk on clipped images by
  // tens of percent at sigma 50.
  double dd = 0.0, dx = 0.0;
  const double s2 = static_cast<double>(sigma) * sigma;
  std::unique_ptr<ClippedMoments> moments;
  if (inverse) moments = std::make_unique<ClippedMoments>(sigma);
  for (std::size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(estimatePyramid[i]) - estimateNonlocal[i];
    double variance = s2, bias = 0.0;
    if (moments) std::tie(bias, variance) = moments->at(estimatePyramid[i]);
    dd += d * d;
    dx += d * (static_cast<double>(estimateNonlocal[i]) - noisy[i]) + variance * slope[i] +
          d * bias;
  }
  result.weight = dd > 0.0 ? std::clamp(-dx / dd, 0.0, 1.0) : 1.0;
  const float w = static_cast<float>(result.weight);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = w * estimatePyramid[i] + (1.0f - w) * estimateNonlocal[i];
  if (keep_estimates) {
    result.pyramid = std::move(estimatePyramid);
    result.nonlocal = std::move(estimateNonlocal);
  }
  return result;
}

}  // namespace pyrclean
