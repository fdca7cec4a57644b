// tiled_image.h - denoise_image's method run on the library's tile grid (denoise/tiled.h): every
// tile is denoised by denoise_image on its own, so an image of any size runs in memory bounded
// by the tile size, the width and the thread count, with every core busy.
//
// WHAT GOES IN, WHAT COMES OUT
//   denoise_image_strips(nx, ny, nc, sigma, settings, read, write)
//     Denoises an nx x ny image of nc = 1 or 3 colour channels (layout and colour space as
//     denoise_image) read and written in strips of rows (StripReader / StripWriter of
//     denoise/tiled.h, the same strip layout). Every tile of the grid (settings.core and
//     settings.margin, the library's kTileCore and kTileMargin by default) is denoised by
//     denoise_image with settings.method, the colour channels of a tile together (on the scales
//     number_of_scales gives the tile, which a thin image's tiles keep to their area); an image
//     that fits in one tile is denoise_image's result exactly.
//   denoise_image_tiled(samples, nx, ny, nc, sigma, settings)
//     The same on a whole PlanarImage in memory, replaced by its denoised version.
//   Which methods keep their quality on the grid is Method::tiled (denoise/method.h).
//   The result is a pure function of the input, sigma, the method and the grid: the same for
//   every thread count and every rows_in_flight.
//
// PROGRESS AND FAILURE
//   settings.progress as TiledSettings::progress (tiles done, tiles). nc other than 1 or 3, a
//   zero side or more than INT_MAX samples throw std::invalid_argument before anything is read;
//   exhausted memory throws std::bad_alloc; exceptions of read and write come through.
#ifndef PYRCLEAN_DENOISE_TILED_IMAGE_H
#define PYRCLEAN_DENOISE_TILED_IMAGE_H

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "denoise/method.h"
#include "denoise/noise_model.h"
#include "denoise/tiled.h"
#include "plane/plane.h"

namespace pyrclean {

struct TiledImageSettings {
  Method method = *find_method("fast");
  int threads = 0;                 // 0: the OpenMP runtime's default
  float chroma_factor = 1.0f;      // as DenoiseSettings::chroma_factor
  // As DenoiseSettings::channel_factors and ::spectra: each channel's own deviation and noise
  // spectrum (the spectra outlive the call).
  std::array<float, 3> channel_factors = {1.0f, 1.0f, 1.0f};
  std::array<const Plane*, 3> spectra = {nullptr, nullptr, nullptr};
  std::size_t rows_in_flight = 0;  // 0: TiledSettings' default
  std::size_t core = kTileCore;
  std::size_t margin = kTileMargin;
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The method as the tiles of `grid` run it. A grid that cuts both axes gives every tile a margin
// of its own (the image's samples, or their mirror at its border), twice the engine's mirrored
// margin, so there the tiles skip the engine's margin (the same quality for less CPU time, see
// docs/PERFORMANCE.md). A grid that leaves an
// axis whole keeps the method as it is (an image of one tile is denoise_image's result exactly).
Method tile_method(const Method& method, const TileGrid& grid);

void denoise_image_strips(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                          const TiledImageSettings& settings, const StripReader& read,
                          const StripWriter& write);

void denoise_image_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const TiledImageSettings& settings);

// DENOISED APART AND JOINED (denoise_tile_block, join_tile_bands)
//   The tiles of an image cut into blocks of whole tiles (the chunks of a Dask array on the tile
//   grid) can be denoised block by block, each from the samples its tiles read, and the results
//   joined into exactly the samples denoise_image_tiled gives. denoise_tile_block gives, for each
//   row of tiles of the block, its band: the block's tiles weighed along x (tile_weight) and
//   added, over the columns and rows they read. join_tile_bands takes the bands of every block
//   that reaches a region of the image, adds those of the same row of tiles along x (where two
//   blocks meet, each holds one tile's share) and blends the rows of tiles along y as
//   denoise_tiled does.

// Tile rows [row0, row1) and columns [column0, column1) of a grid.
struct TileBlock {
  std::size_t row0 = 0, row1 = 0, column0 = 0, column1 = 0;
};

// One row of tiles of a block: `width` x `height` samples from image position (x, y) on, per
// channel, row-major, the channels one after the other.
struct TileBand {
  std::size_t row = 0, column0 = 0, column1 = 0;  // its tiles: row, columns [column0, column1)
  std::size_t x = 0, y = 0, width = 0, height = 0;
  std::vector<float> samples;
};

// The bands of `block` of the grid of a region.nx x region.ny image of nc channels (1 or 3),
// denoised as denoise_image_tiled denoises them (settings.method, chroma_factor, core, margin) at
// sigma, from the samples of `region` (SampleRegion, denoise/noise_model.h), which must hold what
// the tiles read; the tiles run on settings.threads threads, one tile per thread.
// Throws: std::invalid_argument for tiles beyond the grid, a region short of what they read or
// a bad image (as denoise_image_strips).
std::vector<TileBand> denoise_tile_block(const float* samples, const SampleRegion& region,
                                         std::size_t nc, const TileBlock& block, float sigma,
                                         const TiledImageSettings& settings);

// The denoised samples of region `out` of the image (out.nx x out.ny; channel-major, then
// row-major) from the bands of all blocks that reach it (others are skipped), with the grid of
// settings.core and settings.margin.
// Throws: std::invalid_argument for a region beyond the image or a tile that reaches it missing.
std::vector<float> join_tile_bands(const std::vector<const TileBand*>& bands, const SampleRegion& out,
                                   std::size_t nc, const TiledImageSettings& settings);

}  // namespace pyrclean

#endif
