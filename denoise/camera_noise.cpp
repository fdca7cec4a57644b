#include "denoise/camera_noise.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "denoise/color.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/physical_noise.h"
#include "denoise/sigma_estimate.h"
#include "denoise/tiled_image.h"
#include "plane/plane.h"
#include "plane/tasks.h"

namespace pyrclean {

namespace {

// Under this share of the next scale's noise the finest scale is taken as removed, and a
// colour-difference channel as subsampled.
constexpr double kFineShare = 0.8;
constexpr double kSubsampledShare = 0.4;
// A colour-difference channel's deviation is at least this share of the luminance's (a zero
// would leave it untouched, its noise left whole).
constexpr double kLeastChroma = 0.05;
// Under this share of the three details' figure the diagonal details are taken as quantised.
constexpr double kDiagonalShare = 0.85;
// Fewer levels than this make no curve.
constexpr std::size_t kFewLevels = 3;
// Under this share the luminance's noise levels are measured a scale coarser.
constexpr double kLostShare = 0.6;
// A JPEG's subsampled chroma: the decoder's upsampling and the coarse chroma quantisation leave
// part of its noise below the scales measured, which read 0.45-0.89 of it (quality 75-95); its
// deviation is taken this much higher (a conservative share of the gap, docs/PERFORMANCE.md).
constexpr double kJpegChromaGain = 1.2;

bool clipped(float v) { return !(v > 0.0f && v < 255.0f); }

// Pixels or samples one task of the per-sample loops takes.
constexpr std::size_t kChunk = std::size_t(1) << 16;

// step(first, n) over [0, count) in runs of kChunk on `threads` threads (0: the OpenMP
// default); every index is the step's own, so the result does not depend on the threads.
void in_chunks(std::size_t count, int threads, const std::function<void(std::size_t, std::size_t)>& step) {
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  run_tasks(static_cast<int>(chunks), threads > 0 ? threads : omp_get_max_threads(), [&](int t) {
    const std::size_t first = static_cast<std::size_t>(t) * kChunk;
    step(first, std::min(kChunk, count - first));
  });
}

// Pixels any of whose samples lies at or beyond 0 or 255.
std::vector<unsigned char> clipped_pixels(const float* samples, std::size_t n, std::size_t nc) {
  std::vector<unsigned char> out(n, 0);
  in_chunks(n, 0, [&](std::size_t first, std::size_t m) {
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t k = first; k < first + m; ++k) out[k] |= clipped(samples[c * n + k]);
  });
  return out;
}

// The samples in the domain the denoiser sees: through the transform when there is one, then
// to the opponent space for colour (per sample); planar, n * nc.
std::vector<float> denoised_domain(const float* samples, std::size_t n, std::size_t nc,
                                   const StabilisingTransform* transform) {
  std::vector<float> out(n * nc);
  in_chunks(n, 0, [&](std::size_t first, std::size_t m) {
    for (std::size_t c = 0; c < nc; ++c) {
      float* const run = out.data() + c * n + first;
      std::copy_n(samples + c * n + first, m, run);
      if (transform) transform->forward(run, m);
    }
    if (nc == 3)
      ColorTransform(out.data() + first, out.data() + n + first, out.data() + 2 * n + first, m,
                     ColorDirection::to_opponent);
  });
  return out;
}

// The levels, and whether to stabilise, from the luminance's plain scales (whether its finest
// scale has lost noise: then the levels are measured a scale coarser) and measure(scale).
template <class Measure>
CameraNoise levels_from(const std::vector<double>& s, const Measure& measure) {
  CameraNoise noise;
  noise.fine_detail_removed = s[1] > 0.0 && s[0] < kFineShare * s[1];
  noise.level_scale = s[0] < kLostShare * s[1] ? 2 : 1;
  noise.levels = measure(noise.level_scale);
  noise.stabilised = noise.levels.curve.x.size() >= kFewLevels && noise.levels.curve.spread() > kStabiliseSpread;
  return noise;
}

// Whether a channel's finest scale holds under kFineShare of its next scale's noise.
bool fine_scale_lost(const ChannelNoiseLevel& level) {
  return level.by_scale[0] > 0.0 && level.by_scale[0] < kFineShare * level.by_scale[1];
}

// A channel's deviation: its finest scale's when its noise is taken as white (the coarser scales
// carry more texture), from the diagonal details alone (which shading and edges leave quieter)
// unless they hold under kDiagonalShare of the three details' figure (a JPEG, whose quantisation
// takes the diagonal details' noise first); else, for the luminance, with the second scale's noise (a JPEG's
// luminance keeps most of its noise there and its texture is stronger further up), and for a
// colour-difference channel, whose quiet blocks the luminance chose, the RMS over all scales.
double channel_deviation(const ChannelNoiseLevel& level, bool luminance, bool coloured) {
  const std::vector<double>& s = level.by_scale;
  if (!coloured) return level.diagonal[0] >= kDiagonalShare * s[0] ? level.diagonal[0] : s[0];
  return luminance ? std::sqrt(0.75 * s[0] * s[0] + 0.25 * s[1] * s[1]) : level.rms;
}

// The model with its deviation times k (its variance times k^2).
NoiseModel scaled_model(NoiseModel model, double k) {
  model.sigma *= k;
  model.a *= k * k;
  model.b *= k * k;
  return model;
}

// The estimate from the levels and each channel's scales in the denoised domain.
CameraNoise finish_estimate(CameraNoise noise, std::vector<ChannelNoiseLevel> channels, std::size_t nc,
                            ChromaSampling sampling, const std::function<double()>& plain_sigma,
                            const std::function<NoiseModel()>& plain_model) {
  noise.channels = std::move(channels);
  if (nc == 3) {
    const auto lost = [](const ChannelNoiseLevel& l) {
      return l.by_scale[1] > 0.0 && l.by_scale[0] < kSubsampledShare * l.by_scale[1];
    };
    noise.chroma_subsampled = sampling == ChromaSampling::unknown
                                  ? lost(noise.channels[1]) && lost(noise.channels[2])
                                  : sampling == ChromaSampling::subsampled;
  }
  // A colour-difference channel that has lost its finest scale is coloured noise; the luminance
  // only in a file whose chroma is subsampled (a JPEG): elsewhere a finer scale quieter than the
  // next is texture more often than filtered noise.
  for (std::size_t c = 0; c < nc; ++c) {
    noise.coloured[c] = fine_scale_lost(noise.channels[c]) && (c > 0 || noise.chroma_subsampled);
    noise.sigmas[c] = channel_deviation(noise.channels[c], c == 0, noise.coloured[c]);
    if (c > 0 && sampling == ChromaSampling::subsampled) noise.sigmas[c] *= kJpegChromaGain;
  }
  if (!(noise.sigmas[0] > 0.0)) {
    // Nothing measurable at any scale (an image almost all clipped or flat): the white estimate.
    noise.stabilised = false;
    const double sigma = plain_sigma();
    noise.sigmas = {sigma, sigma, sigma};
    noise.coloured = {false, false, false};
  }
  for (std::size_t c = 1; c < nc; ++c) noise.sigmas[c] = std::max(noise.sigmas[c], kLeastChroma * noise.sigmas[0]);
  if (noise.levels.curve.x.size() < kFewLevels && !noise.chroma_subsampled) {
    // Too few brightness levels for a curve (a dark or clipped picture, or one of a single
    // brightness), and white noise: the model of the plain estimate, whose pooled figure or
    // Poisson-Gaussian line holds better there than one quiet part of the picture.
    noise.fallback = plain_model();
  }
  return noise;
}

}  // namespace

CameraNoise estimate_camera_noise(const float* samples, std::size_t nx, std::size_t ny,
                                  std::size_t nc, ChromaSampling sampling, const TransferCurve& transfer) {
  if ((nc != 1 && nc != 3) || nx < 64 || ny < 64)
    throw std::invalid_argument("estimate_camera_noise: an image of 1 or 3 planes of at least 64 x 64");
  if (!samples_in_range(samples, nx * ny * nc))
    throw std::invalid_argument(sample_range_refusal("estimate_camera_noise"));
  const std::vector<unsigned char> excluded = clipped_pixels(samples, nx * ny, nc);
  std::vector<double> plain_scales;
  {
    const std::vector<float> plain = denoised_domain(samples, nx * ny, nc, nullptr);
    plain_scales = noise_by_scale(plain.data(), nx, ny, 1, excluded)[0].by_scale;
  }
  CameraNoise noise = levels_from(plain_scales, [&](int scale) {
    return measure_noise_levels(samples, nx, ny, nc, scale);
  });
  if (noise.stabilised && sampling != ChromaSampling::subsampled)
    if (std::optional<NoiseLevelFunction> physical = physical_noise_curve(noise.levels, transfer))
      noise.levels.curve = std::move(*physical);
  std::unique_ptr<StabilisingTransform> transform;
  if (noise.stabilised) transform = std::make_unique<StabilisingTransform>(noise.levels.curve);
  std::vector<ChannelNoiseLevel> channels;
  {
    const std::vector<float> domain = denoised_domain(samples, nx * ny, nc, transform.get());
    channels = noise_by_scale(domain.data(), nx, ny, nc, excluded);
  }
  return finish_estimate(std::move(noise), std::move(channels), nc, sampling,
                         [&] { return estimate_sigma(samples, nx, ny, nc); },
                         [&] { return estimate_noise(samples, nx, ny, nc, 0.0).model; });
}

CameraRecords camera_records(const float* samples, const SampleRegion& region, std::size_t nc,
                             const PixelRange& part) {
  const std::size_t n = region.width * region.height;
  CameraRecords records;
  const std::vector<float> plain = denoised_domain(samples, n, nc, nullptr);
  records.plain = noise_scale_records(plain.data(), region, nc, clipped_pixels(samples, n, nc), part);
  records.levels = level_block_records(samples, region, nc, part, 1, kScales);
  return records;
}

CameraNoise camera_levels(const std::vector<const CameraRecords*>& parts) {
  std::vector<const NoiseScaleRecords*> plain;
  std::vector<const LevelBlockRecords*> levels;
  for (const CameraRecords* p : parts) {
    plain.push_back(&p->plain);
    levels.push_back(&p->levels);
  }
  if (plain.empty()) throw std::invalid_argument("camera_levels: no parts");
  return levels_from(noise_by_scale(plain, 1)[0].by_scale, [&](int scale) { return measure_noise_levels(levels, scale); });
}

NoiseScaleRecords camera_domain_records(const float* samples, const SampleRegion& region, std::size_t nc,
                                        const PixelRange& part, const CameraNoise& levels) {
  const std::size_t n = region.width * region.height;
  std::unique_ptr<StabilisingTransform> transform;
  if (levels.stabilised) transform = std::make_unique<StabilisingTransform>(levels.levels.curve);
  const std::vector<float> domain = denoised_domain(samples, n, nc, transform.get());
  return noise_scale_records(domain.data(), region, nc, clipped_pixels(samples, n, nc), part);
}

CameraNoise camera_noise_from(CameraNoise levels, const std::vector<const NoiseScaleRecords*>& domain,
                              std::size_t nc, ChromaSampling sampling,
                              const std::function<double()>& plain_sigma,
                              const std::function<NoiseModel()>& plain_model) {
  std::vector<ChannelNoiseLevel> channels = noise_by_scale(domain, nc);
  return finish_estimate(std::move(levels), std::move(channels), nc, sampling, plain_sigma, plain_model);
}

std::array<const Plane*, 3> CameraChannels::spectrum_pointers() const {
  std::array<const Plane*, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) out[c] = spectra[c].empty() ? nullptr : &spectra[c];
  return out;
}

CameraChannels camera_channels(const CameraNoise& noise, std::size_t nc) {
  CameraChannels out;
  for (std::size_t c = 0; c < nc; ++c) {
    out.factors[c] = static_cast<float>(noise.sigmas[0] > 0.0 ? noise.sigmas[c] / noise.sigmas[0] : 1.0);
    if (c < noise.channels.size() && noise.coloured[c]) out.spectra[c] = noise_spectrum(noise.channels[c].by_scale);
  }
  return out;
}

void denoise_camera_noise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                          const CameraNoise& noise, const DenoiseSettings& settings,
                          double strength,
                          const std::function<void(std::size_t, std::size_t)>& progress) {
  if ((nc != 1 && nc != 3) || nx == 0 || ny == 0)
    throw std::invalid_argument("denoise_camera_noise: an image of 1 or 3 planes");
  if (!samples_in_range(samples, nx * ny * nc))
    throw std::invalid_argument(sample_range_refusal("denoise_camera_noise"));
  DenoiseSettings own = settings;
  if (progress)
    own.on_band = [&progress](const BandProgress& p) { progress(p.channel * p.bands + p.done, p.channels * p.bands); };
  // Each channel its own deviation; channels whose noise is not white get its spectrum.
  const CameraChannels channels = noise.fallback ? CameraChannels() : camera_channels(noise, nc);
  for (std::size_t c = 0; c < nc; ++c) own.channel_factors[c] = settings.channel_factors[c] * channels.factors[c];
  if (!noise.fallback) own.spectra = channels.spectrum_pointers();
  // The white denoiser: on the tile grid for the methods that keep their quality there (as
  // pyrdenoise runs them), else on the whole image.
  const auto denoise_at = [&](float sigma) {
    if (!own.method.tiled) {
      denoise_image(samples, nx, ny, nc, sigma, own);
      return;
    }
    TiledImageSettings tiled;
    tiled.method = own.method;
    tiled.threads = own.threads;
    tiled.chroma_factor = own.chroma_factor;
    tiled.channel_factors = own.channel_factors;
    tiled.spectra = own.spectra;
    tiled.progress = progress;
    denoise_image_tiled(samples, nx, ny, nc, sigma, tiled);
  };
  if (noise.fallback) {
    denoise_under_model(samples, nx, ny, nc, scaled_model(*noise.fallback, strength),
                        settings.clip_correction, denoise_at);
    return;
  }
  const double base = noise.sigmas[0] * strength;
  if (!(base > 0.0)) return;
  if (!noise.stabilised) {
    denoise_under_model(samples, nx, ny, nc, gaussian_noise(base), settings.clip_correction, denoise_at);
    return;
  }
  denoise_stabilised(samples, nx * ny * nc, noise.levels.curve, settings.threads,
                     [&] { denoise_at(static_cast<float>(base)); });
}

void denoise_stabilised(float* samples, std::size_t count, const NoiseLevelFunction& curve,
                        int threads, const std::function<void()>& denoise) {
  const StabilisingTransform transform(curve);
  in_chunks(count, threads, [&](std::size_t first, std::size_t n) { transform.forward(samples + first, n); });
  denoise();
  in_chunks(count, threads, [&](std::size_t first, std::size_t n) { transform.inverse(samples + first, n); });
}

}  // namespace pyrclean
