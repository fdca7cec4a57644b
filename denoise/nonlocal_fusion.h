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
// small step along fixed patterns of +-1, a function of the sample's position (the pyramid once,
// the block matching twice, as its choices jump and one probe's figure spreads by a few percent).
//
// The run works on tiles: the whole image as one tile, or the library's tile grid (kTileCore,
// kTileMargin; the pyramid on each tile's mirrored window as denoise_image_tiled runs it, the
// block matching on the part of the window inside the image as block_matching_denoise_tiled
// does). The risk is summed over the cores of a fixed set of tiles spread over the grid (every
// tile of a grid of at most 8, else 8), in tile order; those tiles cost one pyramid run and two
// block-matching runs more, every other tile one of each. The tiles are then blended with the one
// weight, cross-faded in tile order into a band of rows and written back in place, so a tiled run
// holds the image, one band of rows and the tiles in flight (one per thread), whatever its height.
// The result does not depend on the thread count.
#ifndef PYRCLEAN_DENOISE_NONLOCAL_FUSION_H
#define PYRCLEAN_DENOISE_NONLOCAL_FUSION_H

#include <cstddef>
#include <functional>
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
// white Gaussian noise of deviation sigma; settings as for denoise_image (its method, threads,
// chroma_factor and clip_correction; the block matching takes sigma for every channel). tiled:
// the library's tile grid (above), else the whole image as one tile (each estimate on all
// threads). keep_estimates fills the result's two vectors (two more images). progress, when set,
// is called with (steps done, steps): (0, steps) before the first, then after every step (a tile's
// estimates blended, or one of a risk tile's runs), serialised, from the thread that finished it.
// sigma 0 leaves the samples unchanged (weight 1).
// Throws: std::invalid_argument as denoise_image, samples unchanged; std::bad_alloc.
FusionResult fused_denoise(
    float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
    const DenoiseSettings& settings, bool tiled = false, bool keep_estimates = false,
    const std::function<void(std::size_t done, std::size_t steps)>& progress = nullptr);

}  // namespace pyrclean

#endif
