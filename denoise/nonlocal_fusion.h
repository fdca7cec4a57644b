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
// block-matching runs more, every other tile one of each. The weight is set per activity class:
// a tile's pixels fall into kFusionClasses classes of equal size by the activity of its pyramid
// estimate (quartiles of its core's pixels), and each class's weight is the image's weight moved
// towards the class's own risk minimiser as far as the class's risk estimate is sure of it. The
// tiles are then blended with their classes' weights, cross-faded in tile order into a band of
// rows and written back in place, so a tiled run holds the image, one band of rows and the tiles
// in flight (one per thread), whatever its height.
// The result does not depend on the thread count.
//
// IN PARTS (FusionTiles, fusion_risk_tiles, fusion_weight, add_fusion_piece)
//   fused_denoise is made of pieces that also run apart, on blocks of whole tiles (the chunks of a
//   Dask array on the tile grid), each from the samples its tiles read: the risk tiles' sums, each
//   from its own tile's samples; the weight from those sums, added in tile order; every tile's
//   blend under that weight; and the cross-fade of the blended tiles, added in tile order into
//   any rectangle of the image. Put together they give fused_denoise's samples bit for bit.
#ifndef PYRCLEAN_DENOISE_NONLOCAL_FUSION_H
#define PYRCLEAN_DENOISE_NONLOCAL_FUSION_H

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "denoise/denoise_image.h"
#include "denoise/noise_model.h"
#include "denoise/tiled.h"

namespace pyrclean {

// The number of activity classes a fused run weighs apart.
constexpr std::size_t kFusionClasses = 4;

// What a fused run found: the pyramid's weight over the image and per activity class (from the
// least active class up), and the two estimates themselves (each before
// blending, on the 0-255 scale) when asked for.
struct FusionResult {
  double weight = 1.0;
  std::array<double, kFusionClasses> class_weights = {1.0, 1.0, 1.0, 1.0};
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

// The noise a fused run works under: the noise's deviation, and the deviation its estimators
// take (the clipping-corrected one when the clipping correction applies, else sigma).
struct FusionNoise {
  float sigma = 0.0f, white = 0.0f;
  bool clipped = false;
};

// The noise fused_denoise takes for the image (samples as fused_denoise's): clipped when
// settings.clip_correction is set and a sample lies at 0 or 255, white then
// clipped_effective_sigma of the whole image.
// Pre: sigma > 0.
FusionNoise fusion_noise(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const DenoiseSettings& settings);

// A tile's runs that the risk takes: the two estimates, then the probes' moved estimates.
constexpr int kFusionRiskRuns = 5;

// The sums of the risk estimate that one risk tile contributes, per activity class: of the
// squared difference of the estimates (dd), of the runs' terms (dx, added in run order) and of
// the variance of those terms (spread). gaps holds, while the runs are added, the block
// matching's two probes' difference over blocks of the tile's core (empty once all are in).
struct FusionRiskSums {
  std::array<double, kFusionClasses> dd = {}, dx = {}, spread = {};
  std::vector<double> gaps;
};

// The tiles whose risk gives the weight, in the order their sums are added: every tile of a
// grid of at most 8, else 8 spread evenly over the grid in row-major order.
std::vector<std::size_t> fusion_risk_tiles(const TileGrid& grid);

// The pyramid's weights of a fused run: over the image and per activity class.
struct FusionWeights {
  double weight = 1.0;
  std::array<double, kFusionClasses> classes = {1.0, 1.0, 1.0, 1.0};
};

// The pyramid's weights from the risk tiles' sums, added in the order of fusion_risk_tiles: the
// image's, the minimiser of the estimated risk clamped to [0, 1] (1 when the estimates agree
// everywhere); a class's, the image's moved towards the class's own minimiser by
// v / (v + e^2), e^2 that minimiser's estimated variance, v a fixed prior variance.
FusionWeights fusion_weight(const std::vector<FusionRiskSums>& sums);

// A rectangle of a tile's estimate: tile `tile` of the grid, width x height samples from image
// position (x, y) on (inside what the tile reads), per channel, row-major, the channels one
// after the other.
struct FusionPiece {
  std::size_t tile = 0, x = 0, y = 0, width = 0, height = 0;
  std::vector<float> samples;
};

// Adds piece, weighed by the tile's cross-fade along both axes, into `out`: nc planes of the
// image region `region` (region.width x region.height samples from (region.x, region.y) on),
// where the two overlap. Adding every tile's piece in tile order into zeros gives the run's
// samples.
void add_fusion_piece(const TileGrid& grid, const FusionPiece& piece, std::size_t nc, float* out,
                      const SampleRegion& region);

// The estimators of a fused run on the tiles of `grid` (the image's: tile_grid of the image, or
// the whole image as one tile), reading the samples of `region` of the image (planar, nc
// planes of region.width x region.height floats on the 0-255 scale, nc 1 or 3), under `noise`
// (fusion_noise of the whole image) and settings as fused_denoise's. The samples must outlive
// the object; a tile whose window reaches beyond the region is refused.
class FusionTiles {
 public:
  // Throws: std::invalid_argument for a region beyond the image or a bad nc; std::bad_alloc.
  FusionTiles(const float* samples, const SampleRegion& region, std::size_t nc,
              const TileGrid& grid, const FusionNoise& noise, const DenoiseSettings& settings);
  ~FusionTiles();
  FusionTiles(const FusionTiles&) = delete;
  FusionTiles& operator=(const FusionTiles&) = delete;

  // Run `run` (< kFusionRiskRuns) of tile t on `threads` threads: 0 the pyramid's estimate, 1 the
  // block matching's, then the probes' estimates of the moved input; over the samples the tile
  // reads, the clipping bias undone.
  // Throws: std::invalid_argument for a tile beyond the grid or outside the region.
  std::vector<float> estimate(std::size_t t, int run, int threads) const;

  // Adds run `run`'s terms of tile t's risk into sums, per activity class of the tile's pixels,
  // from the tile's pyramid and block-matching estimates and (runs 2 and on) that run's
  // estimate `moved`. Pre: runs 1 to kFusionRiskRuns - 1 added in order into the same sums.
  // Throws: std::invalid_argument for a probe's run whose sums lack run 1's.
  void add_risk(std::size_t t, int run, const std::vector<float>& pyramid,
                const std::vector<float>& nonlocal, const std::vector<float>& moved,
                FusionRiskSums& sums) const;

  // The sums of risk tile t from its runs, side by side on `threads` threads; its two estimates
  // into `pyramid` and `nonlocal` when given (blend's inputs).
  FusionRiskSums risk(std::size_t t, int threads, std::vector<float>* pyramid = nullptr,
                      std::vector<float>* nonlocal = nullptr) const;

  // Tile t's blend under the weights (w * pyramid + (1 - w) * block matching, w the weight of
  // the pixel's activity class) over the samples it reads, each estimate on `threads` threads.
  FusionPiece blend(std::size_t t, const FusionWeights& w, int threads) const;

  // The same blend of tile t's two estimates (estimate runs 0 and 1), into pyramid.
  void blend(std::size_t t, std::vector<float>& pyramid, const std::vector<float>& nonlocal,
             const FusionWeights& w) const;

  // Tile t's piece over the samples it reads, holding `samples`.
  FusionPiece piece(std::size_t t, std::vector<float> samples) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pyrclean

#endif
