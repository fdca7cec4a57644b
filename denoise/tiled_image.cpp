#include "denoise/tiled_image.h"

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "denoise/color.h"
#include "denoise/denoise_image.h"
#include "plane/tasks.h"

namespace pyrclean {

Method tile_method(const Method& method, const TileGrid& grid) {
  Method m = method;
  if (grid.x.count > 1 && grid.y.count > 1) m.mirrored_margin = false;
  return m;
}

namespace {

std::ptrdiff_t signed_span(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// The denoiser of the tiles of a grid: every tile has the same size, so all tiles share the
// noise covariances of the sigma and the pyramid filters, both made once, on all threads,
// before the tiles start.
class TileRun {
 public:
  TileRun(const TileGrid& grid, std::size_t nc, float sigma, const TiledImageSettings& settings)
      : grid_(grid), nc_(nc), sigma_(sigma) {
    tile_.method = tile_method(settings.method, grid);
    tile_.threads = settings.threads;
    tile_.chroma_factor = settings.chroma_factor;
    tile_.channel_factors = settings.channel_factors;
    tile_.spectra = settings.spectra;
    tile_.filters = &filters_;
    measure_image_noise(grid.x.side, grid.y.side, nc, sigma, tile_, noise_);
    tile_.noise_cache = &noise_;
  }
  TileRun(const TileRun&) = delete;
  TileRun& operator=(const TileRun&) = delete;

  // Denoises one tile's planar buffer in place on `threads` threads.
  void denoise(float* samples, int threads) const {
    DenoiseSettings own = tile_;
    own.threads = threads;
    denoise_image(samples, grid_.x.side, grid_.y.side, nc_, sigma_, own);
  }

  // Denoises one tile's channel planes in place on `threads` threads; `opponent`: a colour
  // tile's planes come in the opponent space (they go back to RGB all the same).
  void denoise(PlaneList& planes, int threads, bool opponent) const {
    DenoiseSettings own = tile_;
    own.threads = threads;
    own.opponent = opponent;
    denoise_channels(planes, sigma_, own);
  }

 private:
  const TileGrid grid_;
  const std::size_t nc_;
  const float sigma_;
  DenoiseSettings tile_;
  mutable NoiseCovariances noise_;
  mutable PyramidFilters filters_;
};

void check_image(const char* what, std::size_t nx, std::size_t ny, std::size_t nc) {
  const std::string name(what);
  if (nc != 1 && nc != 3) throw std::invalid_argument(name + ": an image has 1 or 3 channels");
  if (nx == 0 || ny == 0) throw std::invalid_argument(name + ": the image is empty");
  if (nx > INT_MAX / ny / nc) throw std::invalid_argument(name + ": the image is too large");
}

}  // namespace

void denoise_image_strips(std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                          const TiledImageSettings& settings, const StripReader& read,
                          const StripWriter& write) {
  check_image("denoise_image_strips", nx, ny, nc);
  const TileGrid grid = tile_grid(nx, ny, settings.core, settings.margin);
  const TileRun tiles(grid, nc, sigma, settings);
  // A colour image goes to the opponent space once, as its rows are read (per sample, so the
  // tiles get the floats they would make themselves); each tile goes back to RGB before the
  // tiles are blended.
  // Every sample is checked once, as it is read (denoise_image's refusal).
  const bool colour = nc == 3;
  const StripReader checked_read = [&](std::size_t y, std::size_t rows, float* strip, std::size_t plane) {
    read(y, rows, strip, plane);
    for (std::size_t c = 0; c < nc; ++c)
      if (!samples_in_range(strip + c * plane, rows * nx))
        throw std::invalid_argument(sample_range_refusal("denoise_image_tiled"));
    if (colour) ColorTransform(strip, strip + plane, strip + 2 * plane, rows * nx, ColorDirection::to_opponent);
  };
  const TileDenoiser denoise = [&](PlaneList& planes, int threads) { tiles.denoise(planes, threads, colour); };
  TiledSettings run;
  run.threads = settings.threads;
  run.rows_in_flight = settings.rows_in_flight;
  run.progress = settings.progress;
  denoise_tiled(grid, nc, denoise, checked_read, write, run);
}

void denoise_image_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const TiledImageSettings& settings) {
  const std::size_t plane = nx * ny;
  // Rows are read before any row that follows them is written, and no row is read after it is
  // written, so the strips can come from and go to the same buffer.
  const auto read = [&](std::size_t y, std::size_t rows, float* strip, std::size_t stride) {
    for (std::size_t c = 0; c < nc; ++c)
      std::copy(samples + c * plane + y * nx, samples + c * plane + (y + rows) * nx, strip + c * stride);
  };
  const auto write = [&](std::size_t y, std::size_t rows, const float* strip, std::size_t stride) {
    for (std::size_t c = 0; c < nc; ++c)
      std::copy(strip + c * stride, strip + c * stride + rows * nx, samples + c * plane + y * nx);
  };
  denoise_image_strips(nx, ny, nc, sigma, settings, read, write);
}

std::vector<TileBand> denoise_tile_block(const float* samples, const SampleRegion& region,
                                         std::size_t nc, const TileBlock& block, float sigma,
                                         const TiledImageSettings& settings) {
  check_image("denoise_tile_block", region.nx, region.ny, nc);
  const TileGrid grid = tile_grid(region.nx, region.ny, settings.core, settings.margin);
  if (!(block.row0 < block.row1 && block.row1 <= grid.y.count && block.column0 < block.column1 &&
        block.column1 <= grid.x.count))
    throw std::invalid_argument("denoise_tile_block: tiles beyond the grid");
  const TileSpan xs{tile_reads(grid.x, block.column0).begin, tile_reads(grid.x, block.column1 - 1).end};
  const TileSpan ys{tile_reads(grid.y, block.row0).begin, tile_reads(grid.y, block.row1 - 1).end};
  if (xs.begin < signed_span(region.x) || xs.end > signed_span(region.x + region.width) ||
      ys.begin < signed_span(region.y) || ys.end > signed_span(region.y + region.height) ||
      region.x + region.width > region.nx || region.y + region.height > region.ny)
    throw std::invalid_argument("denoise_tile_block: the region must hold what the tiles read");
  std::vector<TileBand> bands;
  for (std::size_t r = block.row0; r < block.row1; ++r) {
    TileBand band;
    band.row = r;
    band.column0 = block.column0;
    band.column1 = block.column1;
    band.x = static_cast<std::size_t>(xs.begin);
    band.y = static_cast<std::size_t>(tile_reads(grid.y, r).begin);
    band.width = static_cast<std::size_t>(xs.end - xs.begin);
    band.height = static_cast<std::size_t>(tile_reads(grid.y, r).end) - band.y;
    band.samples.assign(nc * band.height * band.width, 0.0f);
    bands.push_back(std::move(band));
  }
  const TileRun tiles(grid, nc, sigma, settings);
  const std::size_t columns = block.column1 - block.column0, count = (block.row1 - block.row0) * columns;
  const std::size_t sx = grid.x.side, sy = grid.y.side;
  const int threads = settings.threads > 0 ? settings.threads : omp_get_max_threads();
  // A tile per task on one thread each, each added to its band in grid order once it is done
  // (at most two tiles meet at a sample, so the order does not change the floats either).
  std::vector<std::vector<float>> done(count);
  run_tasks(static_cast<int>(count), threads, [&](int k) {
    const std::size_t r = block.row0 + static_cast<std::size_t>(k) / columns;
    const std::size_t column = block.column0 + static_cast<std::size_t>(k) % columns;
    std::vector<float> tile(nc * sx * sy);
    std::vector<std::size_t> from(sx);
    for (std::size_t i = 0; i < sx; ++i) from[i] = tile_source(grid.x, column, i) - region.x;
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t j = 0; j < sy; ++j) {
        const float* row = samples + (c * region.height + tile_source(grid.y, r, j) - region.y) * region.width;
        float* to = tile.data() + (c * sy + j) * sx;
        for (std::size_t i = 0; i < sx; ++i) to[i] = row[from[i]];
      }
    tiles.denoise(tile.data(), 1);
    done[static_cast<std::size_t>(k)] = std::move(tile);
  }, [&](int k) {
    const std::size_t r = block.row0 + static_cast<std::size_t>(k) / columns;
    const std::size_t column = block.column0 + static_cast<std::size_t>(k) % columns;
    TileBand& band = bands[r - block.row0];
    const std::vector<float> tile = std::move(done[static_cast<std::size_t>(k)]);
    const TileSpan reads = tile_reads(grid.x, column);
    const std::ptrdiff_t x0 = tile_window(grid.x, column).begin, y0 = tile_window(grid.y, r).begin;
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t i = 0; i < band.height; ++i) {
        const float* from = tile.data() + (c * sy + static_cast<std::size_t>(signed_span(band.y + i) - y0)) * sx;
        float* to = band.samples.data() + (c * band.height + i) * band.width;
        for (std::ptrdiff_t x = reads.begin; x < reads.end; ++x)
          to[x - xs.begin] += tile_weight(grid.x, column, static_cast<std::size_t>(x)) * from[x - x0];
      }
  });
  return bands;
}

std::vector<float> join_tile_bands(const std::vector<const TileBand*>& bands, const SampleRegion& out,
                                   std::size_t nc, const TiledImageSettings& settings) {
  check_image("join_tile_bands", out.nx, out.ny, nc);
  const TileGrid grid = tile_grid(out.nx, out.ny, settings.core, settings.margin);
  if (out.width == 0 || out.height == 0 || out.x + out.width > out.nx || out.y + out.height > out.ny)
    throw std::invalid_argument("join_tile_bands: a region of the image");
  const std::size_t w = out.width, x1 = out.x + w;
  // Each tile row that reaches the region, added along x over the region's columns (every
  // column in two bands at most: the tiles of two blocks that meet there).
  std::map<std::size_t, std::vector<float>> rows;
  // The tiles of each row of tiles counted at each column, to find one missing.
  std::map<std::size_t, std::vector<unsigned char>> tiles;
  const auto count_tiles = [&](std::vector<unsigned char>& counts, std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const TileSpan reads = tile_reads(grid.x, k);
      for (std::ptrdiff_t x = std::max(reads.begin, signed_span(out.x)); x < std::min(reads.end, signed_span(x1)); ++x)
        ++counts[static_cast<std::size_t>(x) - out.x];
    }
  };
  for (const TileBand* band : bands) {
    const std::size_t y0 = std::max(band->y, out.y), y1 = std::min(band->y + band->height, out.y + out.height);
    const std::size_t c0 = std::max(band->x, out.x), c1 = std::min(band->x + band->width, x1);
    if (y0 >= y1 || c0 >= c1) continue;
    const TileSpan reads = tile_reads(grid.y, band->row);
    std::vector<float>& sum = rows[band->row];
    const std::size_t h = static_cast<std::size_t>(reads.end - reads.begin);
    if (sum.empty()) sum.assign(nc * h * w, 0.0f);
    std::vector<unsigned char>& counts = tiles[band->row];
    counts.resize(w);
    count_tiles(counts, band->column0, band->column1);
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t y = y0; y < y1; ++y) {
        const float* from = band->samples.data() + (c * band->height + (y - band->y)) * band->width + (c0 - band->x);
        float* to = sum.data() + (c * h + (y - static_cast<std::size_t>(reads.begin))) * w + (c0 - out.x);
        for (std::size_t x = 0; x < c1 - c0; ++x) to[x] += from[x];
      }
  }
  // Blended along y as denoise_tiled writes its rows: row y comes from the last tile row whose
  // window starts at or above it, with the row before where that one reads it too.
  std::vector<unsigned char> all(w);
  count_tiles(all, 0, grid.x.count);
  for (const auto& [row, counts] : tiles)
    if (counts != all) throw std::invalid_argument("join_tile_bands: a tile that reaches the region is missing");
  std::vector<float> result(nc * out.height * w);
  std::size_t r = 0;
  for (std::size_t y = out.y; y < out.y + out.height; ++y) {
    while (r + 1 < grid.y.count && signed_span(y) >= tile_window(grid.y, r + 1).begin) ++r;
    const bool shared = r > 0 && signed_span(y) < tile_reads(grid.y, r - 1).end;
    const auto band = [&](std::size_t row) -> const float* {
      const auto found = rows.find(row);
      if (found == rows.end()) throw std::invalid_argument("join_tile_bands: a tile that reaches the region is missing");
      return found->second.data();
    };
    const float* b = band(r);
    const std::size_t hb = static_cast<std::size_t>(tile_reads(grid.y, r).end - tile_reads(grid.y, r).begin);
    const std::size_t ib = y - static_cast<std::size_t>(tile_reads(grid.y, r).begin);
    const float wa = shared ? tile_weight(grid.y, r - 1, y) : 0.0f;
    const float wb = shared ? tile_weight(grid.y, r, y) : 1.0f;
    for (std::size_t c = 0; c < nc; ++c) {
      const float* from = b + (c * hb + ib) * w;
      float* to = result.data() + (c * out.height + (y - out.y)) * w;
      if (!shared) {
        std::copy(from, from + w, to);
        continue;
      }
      const float* a = band(r - 1);
      const std::size_t ha = static_cast<std::size_t>(tile_reads(grid.y, r - 1).end - tile_reads(grid.y, r - 1).begin);
      const float* above = a + (c * ha + (y - static_cast<std::size_t>(tile_reads(grid.y, r - 1).begin))) * w;
      for (std::size_t x = 0; x < w; ++x) to[x] = wa * above[x] + wb * from[x];
    }
  }
  return result;
}

}  // namespace pyrclean
