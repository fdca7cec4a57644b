// noise_estimate.h - the noise model of an image, measured from the image, with the warnings that
// say when the measurement cannot be trusted.
//
// Both models are measured: sigma by estimate_sigma (denoise/sigma_estimate.h), the
// Poisson-Gaussian line by fit_poisson_gaussian (denoise/noise_model.h); one is chosen. The
// warnings come back as values, each with its text.
#ifndef PYRCLEAN_DENOISE_NOISE_ESTIMATE_H
#define PYRCLEAN_DENOISE_NOISE_ESTIMATE_H

#include <cstddef>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/noise_model.h"

namespace pyrclean {

// The chosen model, both models' figures and the warnings, in the order of the enum.
struct NoiseEstimate {
  NoiseModel model;
  double sigma = 0.0;  // the gaussian model's
  VarianceFit fit;     // the poisson_gaussian model's
  std::vector<NoiseWarning> warnings;
};

// NoiseChoice, NoiseWarning and noise_warning_text are the public header's (denoise/denoise.h).

// The model estimate_noise chooses from the gaussian estimate and the fit (the rule below).
NoiseModel estimated_model(double sigma, const VarianceFit& fit, NoiseChoice choice);

// Measures the noise of nc planes (1 or 3; no alpha) of nx x ny samples on the 0-255
// scale. sample_step is the file's quantisation step on that scale (1 for 8-bit files, 1/257
// for 16-bit ones; 0 for float data, which gets no below_quantisation warning).
// automatic chooses poisson_gaussian when the fit kept at least 3 levels, its line rises from
// the darkest of them to the brightest to at least twice its value, and a is more than 4
// standard errors above 0; gaussian otherwise. A fixed poisson_gaussian falls back to gaussian,
// warning no_brightness_trend, when the fit's a is below kMinGain. The model's a and b are the
// fit's, capped at kMaxGain and kMaxFloor. Allocates about 40 bytes per sample.
// Throws: std::invalid_argument unless nx >= 2, ny >= 2 and nc is 1 or 3, and for a sample that
// is not finite or beyond kMaxSampleMagnitude in magnitude (denoise/denoise_image.h).
NoiseEstimate estimate_noise(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                             double sample_step, NoiseChoice choice = NoiseChoice::automatic);

}  // namespace pyrclean

#endif
