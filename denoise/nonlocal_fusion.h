// nonlocal_fusion.h - the pyramid estimate and the block-matching estimate blended by a risk
// estimate that needs no clean image.
//
// Both estimators see the same input under the same noise handling: for Gaussian noise clipped
// at 0 and 255 (settings.clip_correction and a sample at a bound) both run at the clipping-
// corrected deviation and their results go through undo_clip_bias (noise_model.h), as
// denoise_image's noise-model form does. The result is w * pyramid + (1 - w) * block matching,
// w in [0, 1] the minimiser of an unbiased estimate of the blend's risk (Stein's, extended to
// clipped noise through the clipped mean and deviation at the pyramid estimate), whose
// divergence terms are Monte-Carlo estimates: each estimator runs again on the input moved by a
// small step along fixed patterns of +-1 (the pyramid once, the block matching twice, as its
// choices jump and one probe's figure spreads by a few percent). A fused run so costs two
// pyramid runs and three block-matching runs.
#ifndef PYRCLEAN_DENOISE_NONLOCAL_FUSION_H
#define PYRCLEAN_DENOISE_NONLOCAL_FUSION_H

#include <cstddef>
#include <vector>

#include "denoise/denoise_image.h"

namespace pyrclean {

// What a fused run found: the pyramid's weight, and the two estimates themselves (each before
// blending, on the 0-255 scale) when asked for.
struct FusionResult {
  double weight = 1.0;
  std::vector<float> pyramid, nonlocal;
};

// Replaces samples (planar, nx * ny * nc floats on the 0-255 scale, nc 1 or 3) by the blend for
// white Gaussian noise of deviation sigma; settings as for denoise_image (its method, threads and
// clip_correction). tiled: both estimators run on the library's tile grid (kTileCore,
// kTileMargin: denoise_image_tiled and block_matching_denoise_tiled), so that a large image
// needs memory for a few tiles beside its own copies; the weight stays one for the image.
// keep_estimates fills the result's two vectors. sigma 0 leaves the samples unchanged (weight 1).
// Throws: std::invalid_argument as denoise_image, samples unchanged; std::bad_alloc.
FusionResult fused_denoise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                           float sigma, const DenoiseSettings& settings, bool tiled = false,
                           bool keep_estimates = false);

}  // namespace pyrclean

#endif
