/*
 * Validates a planar float image, splits it into one plane per channel, runs the wavelet engine on
 * each plane in turn and writes the result back over the input. Three-channel images are denoised
 * in an opponent colour space and converted back to RGB at the end. Noise measurement can also run
 * ahead into a shared cache; it must derive the same sizes, deviations, spectra, method and scale
 * count as the denoising call, or the cached entries are not found. The noise-model overload wraps
 * the plain-sigma one through a callback.
 */
#include "denoise/denoise_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "denoise/color.h"
#include "denoise/noise_model.h"
#include "plane/plane.h"

namespace pyrclean {

// NaN fails the comparison and infinity exceeds the bound, so one test refuses both; a count of 0
// passes.
bool samples_in_range(const float* samples, std::size_t count) {
  return std::all_of(samples, samples + count,
                     [](float v) { return std::fabs(static_cast<double>(v)) <= kMaxSampleMagnitude; });
}

std::string sample_range_refusal(const char* caller) {
  char bound[32];
  std::snprintf(bound, sizeof bound, "%g", kMaxSampleMagnitude);
  return std::string(caller) + ": a sample is not finite or beyond " + bound +
         " in magnitude on the 0-255 scale";
}

namespace {

// PlanarImage buffer (index c*nx*ny + y*nx + x) <-> one ny x nx plane per channel.
PlaneList split_channels(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  PlaneList channels(nc, Plane(ny, nx));
  // The buffer is channel-major: in an image 4 wide and 3 high, c=1, y=2, x=3 reads index 12 + 8 +
  // 3 = 23.
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) channels[c](y, x) = samples[c * nx * ny + y * nx + x];
  return channels;
}

void join_channels(const PlaneList& channels, float* samples, std::size_t nx, std::size_t ny) {
  for (std::size_t c = 0; c < channels.size(); ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) samples[c * nx * ny + y * nx + x] = channels[c](y, x);
}

void check_image(std::size_t nx, std::size_t ny, std::size_t nc) {
  if (nc != 1 && nc != 3) throw std::invalid_argument("denoise_image: an image has 1 or 3 channels");
  if (nx == 0 || ny == 0) throw std::invalid_argument("denoise_image: the image is empty");
  // Dividing keeps nx * ny * nc from wrapping before it is tested, and the checks above rule out a
  // zero divisor. With ny = 1000 and nc = 3 the largest nx accepted is 715827.
  if (nx > INT_MAX / ny / nc) throw std::invalid_argument("denoise_image: the image is too large");
}

void check_samples(const float* samples, std::size_t count) {
  if (!samples_in_range(samples, count)) throw std::invalid_argument(sample_range_refusal("denoise_image"));
}

// The deviation channel c is denoised for: sigma for grey and the opponent space's luminance,
// sigma * chroma_factor for the two colour-difference channels, each times its channel factor.
float channel_sigma(std::size_t c, float sigma, const DenoiseSettings& settings) {
  return (c == 0 ? sigma : sigma * settings.chroma_factor) * settings.channel_factors[c];
}

}  // namespace

void measure_image_noise(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                         const DenoiseSettings& settings, NoiseCovariances& cache) {
  check_image(nx, ny, nc);
  EngineOptions engine;
  engine.threads = settings.threads;
  engine.noise_cache = &cache;
  engine.filters = settings.filters;
  // When both colour-difference channels have the same deviation and spectrum, the second call
  // finds the first one's entry and returns early.
  for (std::size_t c = 0; c < nc; ++c)
    measure_noise_covariances(ny, nx, channel_sigma(c, sigma, settings),
                              settings.spectra[c] ? *settings.spectra[c] : Plane(), settings.method,
                              number_of_scales(ny, nx), engine);
}

void denoise_channels(PlaneList& channels, float sigma, const DenoiseSettings& settings) {
  const std::size_t nc = channels.size(), ny = channels[0].rows(), nx = channels[0].cols();
  const int width = static_cast<int>(nx), height = static_cast<int>(ny);
  if (nc == 3 && !settings.opponent) ColorTransform(channels, width, height, ColorDirection::to_opponent);
  EngineOptions engine;
  engine.threads = settings.threads;
  engine.timing = settings.timing;
  engine.positions = settings.positions;
  // Declared outside the loop because the progress callback captures it by reference and reports
  // its current value.
  std::size_t channel = 0;
  if (settings.on_band)
    engine.on_band = [&](int band, int done, int bands) {
      settings.on_band(BandProgress{channel, nc, band, done, bands});
    };
  // The channels share the noise: its covariances are measured on the first channel only.
  NoiseCovariances own;
  // Entries are keyed by deviation and spectrum among others, so a channel that differs in either
  // is measured anew.
  engine.noise_cache = settings.noise_cache ? settings.noise_cache : &own;
  // And one filter set (the channels have one size).
  PyramidFilters ownFilters;
  engine.filters = settings.filters ? settings.filters : &ownFilters;
  const int scales = number_of_scales(ny, nx);
  // A null spectrum becomes an empty plane, which the engine takes as white noise.
  for (channel = 0; channel < nc; ++channel)
    denoi_BLS_GSM(channels[channel], channel_sigma(channel, sigma, settings),
                  settings.spectra[channel] ? *settings.spectra[channel] : Plane(), settings.method,
                  scales, engine);
  if (nc == 3) ColorTransform(channels, width, height, ColorDirection::to_rgb);
}

void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings) {
  check_image(nx, ny, nc);
  // The product cannot wrap here, since check_image has bounded it by INT_MAX.
  check_samples(samples, nx * ny * nc);
  PlaneList channels = split_channels(samples, nx, ny, nc);
  denoise_channels(channels, sigma, settings);
  join_channels(channels, samples, nx, ny);
}

void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                   const NoiseModel& noise, const DenoiseSettings& settings) {
  check_image(nx, ny, nc);
  check_samples(samples, nx * ny * nc);
  // The callback denoises the same buffer in place at the sigma it is handed, repeating both
  // checks on what the buffer then holds.
  denoise_under_model(samples, nx, ny, nc, noise, settings.clip_correction, [&](float sigma) {
    denoise_image(samples, nx, ny, nc, sigma, settings);
  });
}

}  // namespace pyrclean
