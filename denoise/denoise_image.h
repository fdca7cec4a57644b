// denoise_image.h - the public entry point of the denoiser: one call on a whole image in memory.
//
// Colour images are denoised in the orthonormal opponent colour space (color.h), where white
// noise of deviation sigma stays white with deviation sigma; every channel goes through
// denoi_BLS_GSM (engine.h) with the method on number_of_scales(ny, nx) scales, the channels
// sharing their noise covariances.
#ifndef PYRCLEAN_DENOISE_DENOISE_IMAGE_H
#define PYRCLEAN_DENOISE_DENOISE_IMAGE_H

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "denoise/engine.h"
#include "denoise/method.h"
#include "denoise/noise_model.h"
#include "plane/plane.h"

namespace pyrclean {

// The largest magnitude of a sample, on the 0-255 scale, that the denoiser's arithmetic holds.
// The pyramid's coefficients are squared in single precision (band covariances, the second
// stage's block energies), which overflows from about 1e19 and gave all-NaN results from 1e19
// on (the second stage of best first); the bound leaves a factor of 10^4 for the filters' and
// the colour transform's gains. Integer files never reach it (they end at 255).
constexpr double kMaxSampleMagnitude = 1e15;

// True when each of the `count` samples is a finite number of magnitude at most
// kMaxSampleMagnitude.
bool samples_in_range(const float* samples, std::size_t count);

// The message of the std::invalid_argument that `caller` throws for samples out of that range.
std::string sample_range_refusal(const char* caller);

// One finished band, as settings.on_band receives it: its index in the channel's pyramid, how
// many of the channel's bands are done (1 .. bands), and the channel (0 .. channels-1).
struct BandProgress {
  std::size_t channel, channels;
  int band, done, bands;
};

// How to denoise: the method (a row of methods() or a variant of one), the thread bound (0: the
// OpenMP default), the progress callback (empty: none), an optional record that sums the
// engine's phase times over the channels (nullptr: none), and for the noise-model form whether
// clipped Gaussian noise is corrected for.
struct DenoiseSettings {
  Method method = *find_method("map");
  int threads = 0;
  float chroma_factor = 1.0f;  // the colour-difference channels get sigma * chroma_factor
  // Each channel's deviation is also multiplied by its factor (grey: the first; colour: the
  // opponent space's luminance, then its two colour-difference channels), so that every channel
  // may have a level of its own.
  std::array<float, 3> channel_factors = {1.0f, 1.0f, 1.0f};
  // Each channel's noise power spectrum (any size, DFT order, as denoi_BLS_GSM takes it) when
  // its noise is not white; nullptr: white.
  std::array<const Plane*, 3> spectra = {nullptr, nullptr, nullptr};
  std::function<void(const BandProgress&)> on_band;
  EngineTiming* timing = nullptr;
  bool clip_correction = false;
  // A stand-in for the estimator's per-position stage (EngineOptions::positions); nullptr: the
  // library's.
  GsmPositionsFunction positions = nullptr;
  // A record of noise covariances shared with other calls that may run at the same time, such as
  // the tiles of one image (EngineOptions::noise_cache); nullptr: the call keeps its own, for
  // its channels.
  NoiseCovariances* noise_cache = nullptr;
  // Pyramid filter sets shared the same way (EngineOptions::filters); nullptr: the call keeps
  // its own, for its channels.
  PyramidFilters* filters = nullptr;
  // The colour planes come in the opponent space already (a tiled run transforms the image
  // once, as it is read): the forward transform is skipped, the inverse is not.
  bool opponent = false;
};

// Replaces samples, a planar image of nx*ny*nc floats on the 0-255 scale (channel-major, then
// row-major), with the image denoised for white Gaussian noise of deviation sigma (the two
// colour-difference channels of a colour image for sigma * settings.chroma_factor): same layout,
// not clamped or rounded. nc is 1 (grey) or 3 (RGB): an alpha plane is the caller's to leave out.
// settings.on_band is called after every band of every channel, serialised, from any worker
// thread, the channels in order. Called from one thread at a time.
// Throws: std::invalid_argument with samples unchanged for nc other than 1 or 3, a zero side,
// more than INT_MAX samples or a sample out of range (samples_in_range); std::bad_alloc (samples
// then unspecified).
void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings = DenoiseSettings());

// denoise_image on the channel planes themselves (1 or 3 of one size, checked by the caller),
// replaced by their denoised version without a copy of the image.
// Throws: std::bad_alloc (channels then unspecified).
void denoise_channels(PlaneList& channels, float sigma, const DenoiseSettings& settings);

// Adds to `cache` the noise covariances denoise_image(samples, nx, ny, nc, sigma, settings)
// measures (for both deviations of a colour image), with settings.threads threads and
// settings.filters, so that such
// calls given settings.noise_cache = &cache build no noise pyramid: the same floats.
// Throws: std::invalid_argument as denoise_image; std::bad_alloc.
void measure_image_noise(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                         const DenoiseSettings& settings, NoiseCovariances& cache);

// The same for other noise than white Gaussian noise of a known sigma (noise_model.h), through
// denoise_under_model: the correction for clipped Gaussian noise when settings.clip_correction
// is set, the generalized Anscombe transform for Poisson-Gaussian noise. Throws as above,
// checked before anything is changed.
void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                   const NoiseModel& noise, const DenoiseSettings& settings = DenoiseSettings());

}  // namespace pyrclean

#endif
