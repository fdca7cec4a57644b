// denoise_image.h - the public entry point of the denoiser: one call on a whole image in memory.
//
// WHAT GOES IN
//   samples    a PlanarImage: nx*ny*nc floats on the 0-255 scale, channel-major then row-major
//              (sample (x, y) of channel c at c*nx*ny + y*nx + x).
//   nc         1 (grey) or 3 (RGB). Colour images are denoised in the orthonormal opponent colour
//              space, where white noise of deviation sigma stays white with deviation sigma.
//              Images with alpha are the caller's to split: pass the colour planes only.
//   sigma      the deviation of the white Gaussian noise in the image, on the 0-255 scale.
//   settings   the estimator's selection mode, the worker thread count (0: the OpenMP runtime's
//              default), the stream that receives the band progress numbers (nullptr: none) and
//              an optional record that sums the engine's phase times over the channels
//              (EngineTiming in denoise/engine.h; nullptr: no timing).
//
// WHAT COMES OUT
//   samples is replaced by the denoised image, same layout, not clamped or rounded. The method
//   follows settings.mode:
//     ESTIMATOR_MAP, ESTIMATOR_POSTERIOR  pyrclean's method: a full steerable pyramid with 4
//       orientations and number_of_scales(nx, ny) scales, 3 x 3 neighbourhoods plus the parent
//       coefficient, a mirrored border margin; the mode picks the estimate from the 13 values of z.
//     ESTIMATOR_BEST  the same with 8 orientations, the high-pass residual split into 8 oriented
//       bands (EngineOptions::oriented_highpass), the log-domain posterior mean, and the
//       DCT-Wiener second stage after each channel's reconstruction (EngineOptions::second_stage).
//   The result is a pure function of the input, sigma and mode: the same on every run and for
//   every thread count (it may differ in the last bits between machines whose FFT kernels differ).
//
// OWNERSHIP AND FAILURE
//   The caller owns samples; the call allocates and releases all it needs. nc other than 1 or 3,
//   a zero side, or more than INT_MAX samples throw std::invalid_argument with nothing changed;
//   exhausted memory throws std::bad_alloc, after which samples is unspecified.
//
// PROGRESS
//   settings.on_band, when set, is called after every band of every channel with
//   (settings.context, channel index 0 .. channels-1, channels, bands done so far in that channel,
//   bands in a channel); the calls are serialised but may come from any worker thread, and the
//   channels follow one another in order. nullptr: none.
//
// THREADS
//   Call from one thread at a time (the FFT planner is not reentrant); the call itself uses
//   settings.threads workers.
#ifndef PYRCLEAN_APP_DENOISE_IMAGE_H
#define PYRCLEAN_APP_DENOISE_IMAGE_H

#include <cstddef>
#include <cstdio>

#include "denoise/engine.h"
#include "denoise/gsm.h"

struct DenoiseSettings {
  EstimatorMode mode = ESTIMATOR_MAP;
  int threads = 0;
  FILE* progress = nullptr;
  void (*on_band)(void* context, std::size_t channel, std::size_t channels, int done,
                  int total) = nullptr;
  void* context = nullptr;
  EngineTiming* timing = nullptr;
};

// Pyramid scales for an image: ceil(log2(larger side) - 4), computed as
// ceil(log10(d) / 0.3010299956639812 - 4.0) in double and truncated; at least 1, so images of
// 16 pixels or less are denoised on one scale (17-32 -> 1, 257-512 -> 5, 513-1024 -> 6).
int number_of_scales(std::size_t nx, std::size_t ny);

void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings = DenoiseSettings());

#endif
