// method.h - what a denoising method is, the named methods, and the plane geometry they imply.
//
// A Method says everything that makes one denoising differ from another: the pyramid's
// orientations, the neighbourhood and its parent, the mirrored margin, the rule that takes each
// position's estimate from the 13 values of z, the oriented high-pass split, the second stage and
// whether a block-matching estimate is fused with the pyramid's (denoise/nonlocal_fusion.h).
// The named methods are the rows of one table (methods()); both programs, the memory bound, the
// benchmarks and the tests read it. A new method is one row; a new rule is one PositionRule
// enumerator and its branch in the estimator.
#ifndef PYRCLEAN_DENOISE_METHOD_H
#define PYRCLEAN_DENOISE_METHOD_H

#include <cstddef>
#include <string>
#include <vector>

namespace pyrclean {

// How the estimate of an interior coefficient is taken from the 13 values of z.
enum class PositionRule {
  map,            // the conditional mean at the most probable z (the classic rule)
  posterior,      // the posterior-weighted mean of the 13 conditional means
  log_posterior,  // the same mean (both are computed from log-likelihoods, which cannot
                  // underflow; fast and best keep their own name for it)
};

struct Method {
  const char* name;
  int orientations;        // bands per scale of the steerable pyramid
  int block_rows, block_cols;  // the neighbourhood, both odd
  bool parent;             // the co-located coefficient of the next coarser band joins it
  bool mirrored_margin;    // the padded plane is mirrored outwards before the decomposition
  PositionRule rule;
  bool oriented_highpass;  // the high-pass residual is split into `orientations` oriented bands
  bool second_stage;       // a DCT-Wiener pass after the reconstruction, the first as pilot
  // Peak working set of one channel per sample of its padded plane (both pyramids, the FFT
  // spectra, the per-position tables); the memory bound of the programs reads it.
  unsigned bytes_per_plane_sample;
  // Whether the method keeps its quality on the tile grid of denoise/tiled.h; the run policy
  // then runs it tiled.
  bool tiled;
  // Peak working set of one tile, run on one thread, per sample of its padded plane.
  unsigned bytes_per_tile_sample;
  // The pyramid estimate is blended with a block-matching estimate under one weight for the
  // image (fused_denoise, denoise/nonlocal_fusion.h); the run then needs the image held whole.
  // On the tile grid its tiles' working set is bytes_per_tile_sample; on the whole image it
  // holds fusion_bytes_per_sample per colour sample beside the pyramid's working set (the
  // estimates and probes the weight is measured from); 0 without the fusion.
  bool nonlocal_fusion = false;
  unsigned fusion_bytes_per_sample = 0;
};

// The named methods, the recommended one first: best, fast, posterior, map.
const std::vector<Method>& methods();

// The method of that name; nullptr for any other text.
const Method* find_method(const std::string& name);

// The named methods as "best, fast, posterior or map" (`last` between the last two).
std::string method_names(const char* last);

// Scales of the pyramid for a plane: ceil(log2(larger side) - 4), at least 1, so planes of 16
// samples or fewer a side are denoised on one scale (17-32 -> 1, 257-512 -> 5, 513-1024 -> 6);
// then one scale fewer at a time, down to 1, while the plane padded for them (padded_side of
// both sides) holds more than kMaxPadding times its samples. That bound touches thin planes
// only (1 x 8192: 2 scales instead of 9; 3 x 4000: 3 instead of 8); no plane of aspect ratio 16
// or less comes near it.
constexpr std::size_t kMaxPadding = 8;
int number_of_scales(std::size_t rows, std::size_t cols);

// A side padded by mirroring to a multiple of 2^(scales+1), which every scale halves evenly.
// Pre: side >= 1, scales >= 1.
std::size_t padded_side(std::size_t side, int scales);

// The mirrored margin on either side of a padded side for a neighbourhood side `block`:
// (block - 1) * 2^(scales-2) rounded down; 0 without a mirrored margin.
std::size_t margin_side(const Method& method, int block, int scales);

// The plane one channel is decomposed at: padded, then given its margins.
struct PlaneGeometry {
  int scales;
  std::size_t padded_rows, padded_cols;  // before the margin
  std::size_t margin_rows, margin_cols;  // on either side
  std::size_t rows() const { return padded_rows + 2 * margin_rows; }
  std::size_t cols() const { return padded_cols + 2 * margin_cols; }
};
PlaneGeometry plane_geometry(const Method& method, std::size_t rows, std::size_t cols,
                             int scales);

}  // namespace pyrclean

#endif
