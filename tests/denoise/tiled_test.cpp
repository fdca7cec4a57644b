// The tile grid (cover, windows, mirroring, cross-fade weights) and the tiled run (strip order,
// the blend, independence of threads and finishing order, failures).
#include "denoise/tiled.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace pyrclean;

namespace {

struct AxisCase {
  std::size_t length, core, margin, count, side;
};

// One tile while the length fits in core + 2 margin, ceil(length / core) tiles of core + 2 margin
// beyond.
const AxisCase kAxes[] = {
    {1, 256, 32, 1, 1},        {320, 256, 32, 1, 320},    {321, 256, 32, 2, 320},
    {512, 256, 32, 2, 320},    {513, 256, 32, 3, 320},    {8192, 256, 32, 32, 320},
    {1000, 100, 0, 10, 100},   {1001, 100, 50, 11, 200},  {11, 4, 2, 3, 8},
};

TEST(TileGrid, AxesHoldTheirCountAndSide) {
  for (const AxisCase& a : kAxes) {
    const TileAxis axis = tile_grid(a.length, 1, a.core, a.margin).x;
    EXPECT_EQ(axis.count, a.count) << a.length << " " << a.core << "/" << a.margin;
    EXPECT_EQ(axis.side, a.side) << a.length << " " << a.core << "/" << a.margin;
  }
  const TileGrid grid = tile_grid(4000, 3000);
  EXPECT_EQ(grid.x.count, 12u);
  EXPECT_EQ(grid.y.count, 9u);
  EXPECT_EQ(grid.tiles(), 108u);
  EXPECT_EQ(grid.x.side, kTileCore + 2 * kTileMargin);
}

TEST(TileGrid, CoresPartitionTheAxisAndWindowsAddTheMargin) {
  for (const AxisCase& a : kAxes) {
    const TileAxis axis = tile_grid(a.length, 1, a.core, a.margin).x;
    std::ptrdiff_t next = 0;
    for (std::size_t k = 0; k < axis.count; ++k) {
      const TileSpan core = tile_core(axis, k), window = tile_window(axis, k);
      EXPECT_EQ(core.begin, next);
      EXPECT_LT(core.begin, core.end);
      EXPECT_EQ(window.end - window.begin, static_cast<std::ptrdiff_t>(axis.side));
      if (axis.count > 1) {
        EXPECT_EQ(window.begin, core.begin - static_cast<std::ptrdiff_t>(a.margin));
        EXPECT_GE(window.end, core.end + static_cast<std::ptrdiff_t>(a.margin));
      }
      next = core.end;
    }
    EXPECT_EQ(next, static_cast<std::ptrdiff_t>(a.length));
  }
}

TEST(TileGrid, RefusesEmptyImagesAndMarginsWiderThanHalfTheCore) {
  EXPECT_THROW(tile_grid(0, 10), std::invalid_argument);
  EXPECT_THROW(tile_grid(10, 0), std::invalid_argument);
  EXPECT_THROW(tile_grid(10, 10, 0, 0), std::invalid_argument);
  EXPECT_THROW(tile_grid(10, 10, 64, 33), std::invalid_argument);
  EXPECT_NO_THROW(tile_grid(10, 10, 64, 32));
}

TEST(TileGrid, OutsideTheImageTheWindowMirrorsWhatItReads) {
  // Length 11, core 4, margin 2: tile 0 reads [0, 6) of window [-2, 6); tile 2 reads [6, 11) of
  // window [6, 14). The edge sample repeats; tile 2 runs out at 11 and reflects back.
  const TileAxis axis = tile_grid(11, 1, 4, 2).x;
  const std::size_t first[] = {1, 0, 0, 1, 2, 3, 4, 5};
  const std::size_t last[] = {6, 7, 8, 9, 10, 10, 9, 8};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tile_source(axis, 0, i), first[i]) << i;
    EXPECT_EQ(tile_source(axis, 2, i), last[i]) << i;
  }
  // A last tile that reads less than it misses keeps reflecting with period twice what it reads:
  // length 19, core 8, margin 2: tile 2 has window [14, 26) and reads [14, 19).
  const TileAxis thin = tile_grid(19, 1, 8, 2).x;
  const std::size_t repeated[] = {14, 15, 16, 17, 18, 18, 17, 16, 15, 14, 14, 15};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(tile_source(thin, 2, i), repeated[i]) << i;
}

TEST(TileGrid, WeightsOfTheTilesOverAPositionSumToOne) {
  for (const AxisCase& a : kAxes) {
    const TileAxis axis = tile_grid(a.length, 1, a.core, a.margin).x;
    for (std::size_t x = 0; x < a.length; ++x) {
      float sum = 0.0f;
      int covering = 0;
      for (std::size_t k = 0; k < axis.count; ++k) {
        const TileSpan w = tile_window(axis, k);
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(x);
        if (p < w.begin || p >= w.end) continue;
        const float weight = tile_weight(axis, k, x);
        EXPECT_GE(weight, 0.0f);
        EXPECT_LE(weight, 1.0f);
        sum += weight;
        ++covering;
      }
      EXPECT_LE(covering, 2) << x;
      EXPECT_NEAR(sum, 1.0f, 1e-6f) << a.length << " at " << x;
    }
  }
  // The ramp is linear across the 2 * margin samples around a core boundary.
  const TileAxis axis = tile_grid(1000, 1, 100, 10).x;
  EXPECT_FLOAT_EQ(tile_weight(axis, 1, 90), 0.5f / 20);
  EXPECT_FLOAT_EQ(tile_weight(axis, 1, 109), 19.5f / 20);
  EXPECT_FLOAT_EQ(tile_weight(axis, 1, 110), 1.0f);
  EXPECT_FLOAT_EQ(tile_weight(axis, 0, 90), 19.5f / 20);
}

// A planar image whose samples differ from row to row and column to column.
std::vector<float> test_image(std::size_t nx, std::size_t ny, std::size_t nc) {
  std::vector<float> image(nx * ny * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x)
        image[(c * ny + y) * nx + x] = static_cast<float>((x * 7 + y * 13 + c * 50) % 256);
  return image;
}

// Runs the grid on `input` with in-memory strips, checking that rows are read and written each
// once, in increasing order; returns the output.
std::vector<float> run_tiled(const TileGrid& grid, std::size_t nc, const std::vector<float>& input,
                             const TileDenoiser& denoise, const TiledSettings& settings) {
  const std::size_t nx = grid.x.length, ny = grid.y.length;
  std::vector<float> output(input.size(), -1.0f);
  std::size_t readUpTo = 0, writtenUpTo = 0;
  const StripReader read = [&](std::size_t y, std::size_t rows, float* strip, std::size_t plane) {
    EXPECT_EQ(y, readUpTo);
    EXPECT_GE(plane, rows * nx);
    readUpTo = y + rows;
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t i = 0; i < rows * nx; ++i) strip[c * plane + i] = input[(c * ny + y) * nx + i];
  };
  const StripWriter write = [&](std::size_t y, std::size_t rows, const float* strip, std::size_t plane) {
    EXPECT_EQ(y, writtenUpTo);
    EXPECT_LE(y + rows, readUpTo);
    EXPECT_GE(plane, rows * nx);
    writtenUpTo = y + rows;
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t i = 0; i < rows * nx; ++i) output[(c * ny + y) * nx + i] = strip[c * plane + i];
  };
  denoise_tiled(grid, nc, denoise, read, write, settings);
  EXPECT_EQ(readUpTo, ny);
  EXPECT_EQ(writtenUpTo, ny);
  return output;
}

TiledSettings with_threads(int threads, std::size_t rows = 0) {
  TiledSettings s;
  s.threads = threads;
  s.rows_in_flight = rows;
  return s;
}

TEST(DenoiseTiled, AnIdentityDenoiserGivesTheImageBack) {
  struct Case {
    std::size_t nx, ny, nc, core, margin;
  };
  // Many tiles, tiles with a core shorter than the margin, a thin image, one tile.
  const Case cases[] = {{203, 150, 3, 32, 8}, {97, 65, 1, 32, 16}, {1, 300, 1, 64, 16},
                        {300, 2, 1, 64, 16},  {40, 30, 3, 64, 16}};
  const TileDenoiser identity = [](PlaneList&, int) {};
  for (const Case& c : cases) {
    const TileGrid grid = tile_grid(c.nx, c.ny, c.core, c.margin);
    const std::vector<float> input = test_image(c.nx, c.ny, c.nc);
    const std::vector<float> output = run_tiled(grid, c.nc, input, identity, with_threads(4));
    float worst = 0.0f;
    for (std::size_t i = 0; i < input.size(); ++i) worst = std::max(worst, std::fabs(output[i] - input[i]));
    EXPECT_LE(worst, 1e-4f) << c.nx << " x " << c.ny;
  }
}

// Every tile holds its window, the channels together, and gets at least its share of the
// threads (12 tiles: 1 of 3, 2 of 24) and at most all of them.
TEST(DenoiseTiled, TilesHoldTheirWindowWithTheChannelsTogether) {
  const TileGrid grid = tile_grid(50, 40, 16, 4);
  const std::vector<float> input = test_image(50, 40, 3);
  for (const int threads : {3, 24}) {
    const TileDenoiser check = [&](PlaneList& tile, int given) {
      ASSERT_EQ(tile.size(), 3u);
      EXPECT_EQ(tile[1].cols(), 24u);
      EXPECT_EQ(tile[1].rows(), 24u);
      EXPECT_GE(given, threads / 12 > 0 ? threads / 12 : 1);
      EXPECT_LE(given, threads);
      // Channel 1 is channel 0 plus 50 (mod 256) everywhere, in every tile.
      for (std::size_t i = 0; i < tile[0].size(); ++i)
        ASSERT_EQ(tile[1].data()[i], std::fmod(tile[0].data()[i] + 50.0f, 256.0f)) << i;
    };
    run_tiled(grid, 3, input, check, with_threads(threads));
  }
}

// A tile gets its share of the threads, and once fewer tiles are left to start than workers, a
// worker's later tile gets its share among the tiles left of the threads that the tiles started
// recently do not hold (the last one all threads), never more than the boosted tiles leave.
TEST(DenoiseTiled, TheLastTilesShareOutTheThreadsTheFinishingTilesFree) {
  const struct {
    std::size_t left;
    bool first;
    std::size_t workers;
    int threads;
    std::size_t recent, boosted;
    std::size_t expected;
  } cases[] = {
      // Many tiles left, a worker's first tile, fewer tiles than threads: the share.
      {20, false, 15, 15, 0, 0, 1}, {14, false, 15, 15, 0, 0, 1}, {0, true, 15, 15, 0, 0, 1},
      {3, true, 4, 15, 0, 0, 3},    {5, false, 4, 15, 0, 0, 3},   {0, false, 1, 1, 0, 0, 1},
      // The last tiles, beside tiles about to finish.
      {13, false, 15, 15, 0, 0, 1}, {6, false, 15, 15, 0, 0, 2},  {1, false, 15, 15, 0, 0, 7},
      {0, false, 15, 15, 0, 0, 15}, {0, false, 4, 15, 0, 0, 15},
      // Three tiles left as a round ends: five threads each, whatever order they start in.
      {2, false, 15, 15, 0, 0, 5},  {1, false, 15, 15, 5, 5, 5},  {0, false, 15, 15, 10, 10, 5},
      // Tiles started recently keep their threads; the boosted ones cap what is left.
      {1, false, 15, 15, 13, 0, 1}, {0, false, 15, 15, 0, 12, 3}, {0, false, 15, 15, 15, 15, 1},
      {0, false, 15, 15, 20, 20, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tile_threads(c.left, c.first, c.workers, c.threads, c.recent, c.boosted), c.expected)
        << c.left << " left, first " << c.first << ", " << c.workers << " workers, " << c.threads
        << " threads, " << c.recent << " recent, " << c.boosted << " boosted";
  // The extra threads at once, at most: on 15 threads all but one (the running tiles hold at
  // most all threads); with fewer tiles than threads the shares above one.
  TiledSettings s;
  s.threads = 15;
  EXPECT_EQ(tiled_extra_threads(tile_grid(4000, 3000), s), 14u);
  EXPECT_EQ(tiled_extra_threads(tile_grid(512, 512), s), 4u * 2);
}

// A denoiser whose output depends on the whole tile (its mean) and that finishes in a scrambled
// order: the result must still be the same floats.
void scrambled(PlaneList& tile, int) {
  double sum = 0.0;
  for (const Plane& p : tile)
    for (std::size_t i = 0; i < p.size(); ++i) sum += p.data()[i];
  const float mean = static_cast<float>(sum / (3.0 * tile[0].size()));
  for (Plane& p : tile)
    for (std::size_t i = 0; i < p.size(); ++i) {
      float& v = p.data()[i];
      v = 0.7f * v + 0.3f * mean + 0.001f * v * v;
    }
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(mean * 37) % 3000));
}

TEST(DenoiseTiled, ResultDoesNotDependOnThreadsRowsInFlightOrFinishingOrder) {
  const TileGrid grid = tile_grid(230, 190, 32, 8);
  const std::vector<float> input = test_image(230, 190, 3);
  const std::vector<float> reference = run_tiled(grid, 3, input, scrambled, with_threads(1, 2));
  for (const TiledSettings& s : {with_threads(2), with_threads(5, 3), with_threads(8, 2), with_threads(16)}) {
    const std::vector<float> output = run_tiled(grid, 3, input, scrambled, s);
    ASSERT_EQ(output.size(), reference.size());
    for (std::size_t i = 0; i < output.size(); ++i)
      ASSERT_EQ(output[i], reference[i]) << "threads " << s.threads << " sample " << i;
  }
}

TEST(DenoiseTiled, ProgressCountsTilesUpToTheTotal) {
  const TileGrid grid = tile_grid(100, 100, 16, 4);
  std::vector<std::size_t> seen;
  TiledSettings s = with_threads(4);
  s.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, grid.tiles());
    if (!seen.empty()) {
      EXPECT_GE(done, seen.back());
    }
    seen.push_back(done);
  };
  run_tiled(grid, 1, test_image(100, 100, 1), [](PlaneList&, int) {}, s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);  // the display can show 0% before the first tile is done
  EXPECT_EQ(seen.back(), grid.tiles());
}

TEST(DenoiseTiled, TheFirstFailureStopsTheRunAndComesBack) {
  const TileGrid grid = tile_grid(200, 200, 16, 4);
  const std::vector<float> input = test_image(200, 200, 1);
  int calls = 0;
  const TileDenoiser failing = [&](PlaneList&, int) {
    if (++calls == 5) throw std::bad_alloc();
  };
  EXPECT_THROW(run_tiled(grid, 1, input, failing, with_threads(1)), std::bad_alloc);
  EXPECT_EQ(calls, 5);  // no tile starts after the failure

  const TileDenoiser identity = [](PlaneList&, int) {};
  const StripReader read = [](std::size_t, std::size_t, float*, std::size_t) { throw std::runtime_error("read"); };
  const StripWriter write = [](std::size_t, std::size_t, const float*, std::size_t) {
    throw std::runtime_error("write");
  };
  const StripReader zeros = [](std::size_t, std::size_t rows, float* strip, std::size_t) {
    std::fill(strip, strip + rows * 200, 0.0f);
  };
  EXPECT_THROW(denoise_tiled(grid, 1, identity, read, write, with_threads(4)), std::runtime_error);
  EXPECT_THROW(denoise_tiled(grid, 1, identity, zeros, write, with_threads(4)), std::runtime_error);
}

TEST(DenoiseTiled, BuffersGrowWithTheWidthAndRowsInFlightNotTheHeight) {
  const TileGrid tall = tile_grid(1400, 100000), short_ = tile_grid(1400, 1400);
  EXPECT_EQ(tiled_buffer_bytes(tall, 3, 3, 15), tiled_buffer_bytes(short_, 3, 3, 15));
  EXPECT_LT(tiled_buffer_bytes(short_, 3, 3, 15), tiled_buffer_bytes(tile_grid(2000, 1000), 3, 3, 15));
  EXPECT_LT(tiled_buffer_bytes(short_, 3, 2, 15), tiled_buffer_bytes(short_, 3, 3, 15));
  EXPECT_EQ(tiled_workers(short_, with_threads(15)), 15u);
  EXPECT_EQ(tiled_workers(tile_grid(300, 300), with_threads(15)), 1u);
  EXPECT_GE(tiled_rows_in_flight(short_, with_threads(15)), 2u);
  EXPECT_EQ(tiled_rows_in_flight(short_, with_threads(15, 1)), 2u);
}

}  // namespace
