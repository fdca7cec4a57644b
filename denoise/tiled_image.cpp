#include "denoise/tiled_image.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "denoise/denoise_image.h"

namespace pyrclean {

Method tile_method(const Method& method, const TileGrid& grid) {
  Method m = method;
  if (grid.x.count > 1 && grid.y.count > 1) m.mirrored_margin = false;
  return m;
}

void denoise_image_strips(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                          const TiledImageSettings& settings, const StripReader& read,
                          const StripWriter& write) {
  if (nc != 1 && nc != 3) throw std::invalid_argument("denoise_image_strips: an image has 1 or 3 channels");
  if (nx == 0 || ny == 0) throw std::invalid_argument("denoise_image_strips: the image is empty");
  if (nx > INT_MAX / ny / nc) throw std::invalid_argument("denoise_image_strips: the image is too large");
  const TileGrid grid = tile_grid(nx, ny, settings.core, settings.margin);
  // Every tile has the same size, so all tiles share the noise covariances of each sigma and
  // the pyramid filters: both are made once, on all threads, before the tiles start.
  DenoiseSettings tile;
  tile.method = tile_method(settings.method, grid);
  tile.threads = settings.threads;
  tile.chroma_factor = settings.chroma_factor;
  NoiseCovariances noise;
  PyramidFilters filters;
  tile.filters = &filters;
  measure_image_noise(grid.x.side, grid.y.side, nc, sigma, tile, noise);
  tile.noise_cache = &noise;
  const TileDenoiser denoise = [&](float* samples, std::size_t tx, std::size_t ty, int threads) {
    DenoiseSettings own = tile;
    own.threads = threads;
    denoise_image(samples, tx, ty, nc, sigma, own);
  };
  TiledSettings run;
  run.threads = settings.threads;
  run.rows_in_flight = settings.rows_in_flight;
  run.progress = settings.progress;
  denoise_tiled(grid, nc, denoise, read, write, run);
}

void denoise_image_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const TiledImageSettings& settings) {
  const std::size_t plane = nx * ny;
  // Rows are read before any row that follows them is written, and no row is read after it is
  // written, so the strips can come from and go to the same buffer.
  const auto read = [&](std::size_t y, std::size_t rows, float* strip) {
    for (std::size_t c = 0; c < nc; ++c)
      std::copy(samples + c * plane + y * nx, samples + c * plane + (y + rows) * nx,
                strip + c * rows * nx);
  };
  const auto write = [&](std::size_t y, std::size_t rows, const float* strip) {
    for (std::size_t c = 0; c < nc; ++c)
      std::copy(strip + c * rows * nx, strip + (c + 1) * rows * nx, samples + c * plane + y * nx);
  };
  denoise_image_strips(nx, ny, nc, sigma, settings, read, write);
}

}  // namespace pyrclean
