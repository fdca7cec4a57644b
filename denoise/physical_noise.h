// physical_noise.h - the noise of a file whose transfer curve is known, as a sensor made it:
// Poisson-Gaussian noise of variance a x + b in linear light x, seen through the curve.
//
// The camera estimate's brightness levels (noise_level.h), measured on the file's samples, are
// taken to linear light (the level's brightness through the curve's inverse, its deviation
// divided by the curve's slope) and a x + b fitted to them. The image is then stabilised by the
// composite transform: the curve's inverse, then the stabilising transform of the model clipped
// to the range in linear light. Its curve is kept on the file's samples (the deviation of the
// clipped noise against its mean, through the curve), so that whatever reads the curve reads the
// file's deviation; the curve's `linear` member makes the transform take the expectation of its
// inverse under the model in linear light, where the noise is near Gaussian and the clip happens.
// Measured on developed photographs (bench/camera_noise.py's scenario B), this beat the curve
// fitted on the samples by about 1 dB; on JPEG files and on noise added to the samples
// themselves it does not hold, and its fit is refused where it does not explain the levels.
#ifndef PYRCLEAN_DENOISE_PHYSICAL_NOISE_H
#define PYRCLEAN_DENOISE_PHYSICAL_NOISE_H

#include <cstddef>
#include <optional>

#include "denoise/noise_level.h"
#include "denoise/transfer_curve.h"

namespace pyrclean {

// The line through the levels in linear light: a, b (on the 0-255 scale, both at least 0), the
// levels it kept and their weighted mean |log| of measured over fitted deviation.
struct LinearLightFit {
  double a = 0.0, b = 0.0;
  std::size_t used = 0;
  double residual = 0.0;
};

// Fits a x + b to the kept levels of `levels` taken to linear light through `transfer`: weighted
// by their blocks over the line's variance squared (relative errors; iterated), then once more
// without the levels whose deviation lies beyond 1.25 or under 0.8 times the line's.
// Pre: transfer.known(). Returns nullopt for fewer than 3 kept levels.
std::optional<LinearLightFit> fit_linear_light(const NoiseLevelFit& levels, const TransferCurve& transfer);

// The curve of the physical model of `fit`: knots on the file's samples (the mean of the clipped
// noise of 65 clean values evenly spaced on the samples, through the curve), the deviation there
// (the clipped deviation times the curve's slope), `linear` set to the model.
NoiseLevelFunction physical_curve(const LinearLightFit& fit, const TransferCurve& transfer);

// The physical model's curve for levels whose curve varies (stabilised) on a file of a known
// transfer curve, when the fit explains them: at least 3 levels kept, a and b above 0 (photon
// noise over a floor; noise added to the samples themselves fits with b = 0) and a residual of
// at most kPhysicalResidual. Else nullopt: the curve measured on the samples stays.
constexpr double kPhysicalResidual = 0.1;
std::optional<NoiseLevelFunction> physical_noise_curve(const NoiseLevelFit& levels, const TransferCurve& transfer);

}  // namespace pyrclean

#endif
