// denoise_image.h - the public entry point of the denoiser: one call on a whole image in memory.
//
// WHAT GOES IN
//   samples    a PlanarImage: nx*ny*nc floats on the 0-255 scale, channel-major then row-major
//              (sample (x, y) of channel c at c*nx*ny + y*nx + x).
//   nc         1 (grey) or 3 (RGB). Colour images are denoised in the orthonormal opponent colour
//              space, where white noise of deviation sigma stays white with deviation sigma.
//              Images with alpha are the caller's to split: pass the colour planes only.
//   sigma      the deviation of the white Gaussian noise in the image, on the 0-255 scale.
//   settings   the method (a row of methods() in denoise/method.h, or a variant of one), the
//              thread bound (0: the OpenMP runtime's default), the progress callback and an
//              optional record that sums the engine's phase times over the channels
//              (EngineTiming in denoise/engine.h; nullptr: no timing).
//
// WHAT COMES OUT
//   samples is replaced by the denoised image, same layout, not clamped or rounded: every channel
//   is denoised by denoi_BLS_GSM with the method on number_of_scales(ny, nx) scales. The result
//   is a pure function of the input, sigma and method: the same on every run and for every
//   thread count (it may differ in the last bits between machines whose FFT kernels differ).
//
// OWNERSHIP AND FAILURE
//   The caller owns samples; the call allocates and releases all it needs. nc other than 1 or 3,
//   a zero side, or more than INT_MAX samples throw std::invalid_argument with nothing changed;
//   exhausted memory throws std::bad_alloc, after which samples is unspecified.
//
// PROGRESS
//   settings.on_band, when set, is called after every band of every channel with a BandProgress;
//   the calls are serialised but may come from any worker thread, and the channels follow one
//   another in order. Nothing is printed.
//
// THREADS
//   Call from one thread at a time (the FFT planner is not reentrant); the call itself runs at
//   most settings.threads threads at once when that is above 0.
//
// NOISE MODELS
//   The overload with a NoiseModel (denoise/noise_model.h) denoises other noise than white
//   Gaussian noise of a known sigma with the same method, through denoise_under_model: the
//   correction for clipped Gaussian noise when settings.clip_correction is set, the generalized
//   Anscombe transform for Poisson-Gaussian noise. Failures as above, checked before anything is
//   changed.
#ifndef PYRCLEAN_DENOISE_DENOISE_IMAGE_H
#define PYRCLEAN_DENOISE_DENOISE_IMAGE_H

#include <cstddef>
#include <functional>

#include "denoise/engine.h"
#include "denoise/method.h"
#include "denoise/noise_model.h"

// One finished band: its index in the channel's pyramid, how many of the channel's bands are
// done (1 .. bands), and the channel (0 .. channels-1).
struct BandProgress {
  std::size_t channel, channels;
  int band, done, bands;
};

struct DenoiseSettings {
  Method method = *find_method("map");
  int threads = 0;
  std::function<void(const BandProgress&)> on_band;
  EngineTiming* timing = nullptr;
  bool clip_correction = false;  // see NOISE MODELS
};

void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings = DenoiseSettings());
void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                   const NoiseModel& noise, const DenoiseSettings& settings = DenoiseSettings());

#endif
