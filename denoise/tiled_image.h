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

#include <cstddef>
#include <functional>

#include "denoise/method.h"
#include "denoise/tiled.h"

namespace pyrclean {

struct TiledImageSettings {
  Method method = *find_method("best");
  int threads = 0;                 // 0: the OpenMP runtime's default
  float chroma_factor = 1.0f;      // as DenoiseSettings::chroma_factor
  std::size_t rows_in_flight = 0;  // 0: TiledSettings' default
  std::size_t core = kTileCore;
  std::size_t margin = kTileMargin;
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The method as the tiles of `grid` run it. A grid that cuts both axes gives every tile a margin
// of its own (the image's samples, or their mirror at its border), twice the engine's mirrored
// margin, so there the tiles skip the engine's margin: measured on natural photos at sigma
// 10-50, -0.003 to +0.015 dB against tiles with it, for 12 % less CPU time. A grid that leaves an
// axis whole keeps the method as it is (an image of one tile is denoise_image's result exactly).
Method tile_method(const Method& method, const TileGrid& grid);

void denoise_image_strips(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                          const TiledImageSettings& settings, const StripReader& read,
                          const StripWriter& write);

void denoise_image_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const TiledImageSettings& settings);

}  // namespace pyrclean

#endif
