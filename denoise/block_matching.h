// block_matching.h - a non-local denoiser: block matching and collaborative filtering in a 3-D
// transform domain (after Dabov, Foi, Katkovnik and Egiazarian, IEEE TIP 2007, with the choices
// Lebrun's 2012 analysis of the method recommends).
//
// Both passes visit reference patches of 8 x 8 samples on a grid of step p (the last row and
// column of patch positions always among them). Around each reference, every patch position within
// +-radius rows and columns is a candidate; its distance is the mean squared difference of the
// two patches of the grouping plane (in the hard-threshold pass optionally after a hard threshold
// of their 2-D transform coefficients at lambda2d * sigma, which makes the distance robust at
// high noise). The reference and the closest candidates below tau (at most group_max, ties in
// position order) form the group, cut to the largest power of two. Each channel's group is taken
// through a separable 2-D transform of every patch (the first pass: the biorthogonal 1.5 wavelet
// over three levels, as the paper prefers there; the second: the orthonormal DCT) and the
// orthonormal Haar transform along the group, then, sigma the channel's own deviation,
//   hard_threshold_pass: coefficients of magnitude below lambda3d * sigma are set to 0; the
//                        group's weight is 1 / (sigma^2 * coefficients kept), at least one;
//   wiener_pass:         each coefficient is scaled by P^2 / (P^2 + sigma^2), P the pilot's
//                        coefficient in the same transform; the weight is
//                        1 / (sigma^2 * sum of the squared gains);
// and back (each patch position's 2-D transforms are made once per strip, when a group first
// takes it). Every patch of a group is added to its place with its group's weight times a Kaiser
// window; each sample is the weighted sum over its summed weight.
//
// The references are processed in strips of rows, each strip on one thread with sums of its own;
// the strips' sums are added in strip order, so the result does not depend on the thread count.
// Colour images are filtered in the opponent space of color.h, grouped on its first (luminance)
// channel, the other two channels sharing its groups; block_matching_denoise's limits tau are
// then three times the grey image's (that luminance is sqrt(3) times the channels' mean).
#ifndef PYRCLEAN_DENOISE_BLOCK_MATCHING_H
#define PYRCLEAN_DENOISE_BLOCK_MATCHING_H

#include <array>
#include <cstddef>

#include "plane/plane.h"

namespace pyrclean {

// The figures of one pass.
struct BlockMatchingParams {
  int radius = 19;       // the search window is 2 * radius + 1 positions a side
  int step = 3;          // p, the step of the reference grid
  int group_max = 16;    // N, the most patches in a group (a power of two)
  float tau = 2500.0f;   // the largest mean squared patch difference of a group member
  float lambda2d = 0.0f; // the distance's hard-threshold prefilter (0: none)
  float lambda3d = 2.7f; // the hard threshold of the 3-D coefficients, in units of sigma
  float kaiser_beta = 2.0f;
};

// The papers' figures for noise of deviation sigma (0-255 scale): group 16, tau 2500 up to
// sigma 40 and 5000 above; Wiener pass: group 32, tau 400 up to sigma 40 and 3500 above. The
// papers' larger patches (12 and 11) and prefilter (lambda2d 2) above sigma 40 did worse here at
// sigma 50 than 8 x 8 patches without prefilter (docs/PERFORMANCE.md), kept at every sigma.
BlockMatchingParams hard_threshold_params(float sigma);
BlockMatchingParams wiener_params(float sigma);

// The first pass on the channels of `noisy` (white noise of deviation sigma * factors[c] in
// channel c, at most three), grouped on `guide` (the noisy luminance, or a first estimate of it;
// its distances and tau are on the scale of sigma). Returns the estimate, one plane per channel.
// A plane with fewer than 8 rows or columns comes back unchanged.
// threads bounds the strip loop (0: the OpenMP default).
// Pre: the planes of noisy and guide share one non-empty shape, sigma > 0, params as above.
// Throws: std::invalid_argument for an empty list, more than three planes, planes of differing
// shapes or a factor that is not finite and > 0; std::bad_alloc.
PlaneList hard_threshold_pass(const PlaneList& noisy, const Plane& guide, float sigma,
                              const BlockMatchingParams& params, int threads,
                              const std::array<float, 3>& factors = {1.0f, 1.0f, 1.0f});

// The second pass: the channels of `noisy` filtered with the spectra of `pilot` (a first
// estimate, one plane per channel), grouped on `guide`. Planes smaller than 8 x 8 come back as
// the pilot. Pre, threads and throws as above; pilot has noisy's shape and count.
PlaneList wiener_pass(const PlaneList& noisy, const PlaneList& pilot, const Plane& guide,
                      float sigma, const BlockMatchingParams& params, int threads,
                      const std::array<float, 3>& factors = {1.0f, 1.0f, 1.0f});

// The whole filter on a planar image of nx * ny * nc floats on the 0-255 scale (channel-major,
// then row-major; nc 1 or 3), in place, for white noise of deviation sigma: the colour transform,
// both passes (the first grouped on the noisy luminance, the second on the first's), and back.
// Channel c of the filtered space (grey: the plane; colour: luminance, then the two colour-
// difference channels) has deviation sigma * factors[c] (white noise of one deviation: all 1).
// sigma 0 leaves the samples unchanged. threads as above.
// Throws: std::invalid_argument for nc other than 1 or 3, a zero side, a negative or non-finite
// sigma or a factor that is not finite and > 0, samples unchanged; std::bad_alloc (samples then
// unspecified).
void block_matching_denoise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                            float sigma, int threads,
                            const std::array<float, 3>& factors = {1.0f, 1.0f, 1.0f});

// The same on the tile grid of denoise/tiled.h with a core of `core` and a margin of `margin`
// samples (tile_grid): every tile filtered on its own (on one thread, `threads` tiles at a time)
// on the part of its window inside the image, the results cross-faded with tile_weight along
// both axes and added in tile order, so that the result does not depend on the thread count.
// The whole image stays in memory.
// Throws: as block_matching_denoise, and std::invalid_argument for a grid tile_grid refuses.
void block_matching_denoise_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                                  float sigma, int threads, std::size_t core, std::size_t margin,
                                  const std::array<float, 3>& factors = {1.0f, 1.0f, 1.0f});

}  // namespace pyrclean

#endif
