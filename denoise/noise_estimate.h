// noise_estimate.h - the noise model of an image, measured from the image, with the warnings that
// say when the measurement cannot be trusted.
//
// estimate_noise measures both models and picks one:
//   gaussian          sigma from estimate_sigma (sigma_estimate.h): the finest diagonal Haar
//                     details of the quietest blocks;
//   poisson_gaussian  a and b from fit_poisson_gaussian (denoise/noise_model.h): the variance of
//                     the smooth blocks of 16 brightness bands, a robust line through them.
// Nothing is printed; the warnings come back as values with a text for each.
#ifndef PYRCLEAN_DENOISE_NOISE_ESTIMATE_H
#define PYRCLEAN_DENOISE_NOISE_ESTIMATE_H

#include <cstddef>
#include <vector>

#include "denoise/noise_model.h"

// Which model the estimate is for: the one the image shows, or the one the caller fixes.
enum class NoiseChoice { automatic, gaussian, poisson_gaussian };

// Why an estimate may be wrong for the data:
//   below_quantisation      the noise is under half a quantisation step of the file: a
//                           synthetic or already denoised picture, or one too smooth to measure;
//   fine_detail_removed     the finest scale carries under half the noise white noise would
//                           give it next to the second finest (the noise is not white: a JPEG,
//                           a resampled or filtered picture), so the estimate is too low;
//   few_smooth_blocks       under 1024 blocks of 2 x 2 pixels (about 64 x 64 pixels) to
//                           measure on, too few for a steady estimate;
//   no_brightness_trend     poisson_gaussian was asked for but no rise of the noise with
//                           brightness can be measured; the image is taken as gaussian.
enum class NoiseWarning { below_quantisation, fine_detail_removed, few_smooth_blocks, no_brightness_trend };

// The estimate: the chosen model, both models' figures (sigma of the gaussian one, the
// brightness fit of the other), and the warnings in the order of the enum.
struct NoiseEstimate {
  NoiseModel model;
  double sigma = 0.0;
  VarianceFit fit;
  std::vector<NoiseWarning> warnings;
};

// Measures the noise of a PlanarImage of nc colour planes (1 or 3; no alpha) of nx x ny finite
// samples on the 0-255 scale. sample_step is the quantisation step of the file on that scale
// (1 for 8-bit files, 1/257 for 16-bit ones; 0 for float data: no quantisation warning).
// `choice` automatic picks poisson_gaussian when the fit's variance rises across the measured
// brightness levels to at least twice its lowest value and its slope a is at least 4 standard
// errors above 0; gaussian otherwise. A fixed choice of poisson_gaussian falls back to gaussian
// (warning no_brightness_trend) when the fit finds a = 0 (below kMinGain).
// pre: nx >= 2 and ny >= 2, nc 1 or 3; throws std::invalid_argument otherwise, std::bad_alloc
// when memory runs out (about 40 bytes per sample).
NoiseEstimate estimate_noise(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                             double sample_step, NoiseChoice choice = NoiseChoice::automatic);

// One line of text for a warning, without a line end.
const char* noise_warning_text(NoiseWarning warning);

#endif
