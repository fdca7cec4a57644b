// denoise_image's method on the tile grid: one tile is the whole-image result, more tiles give
// the same floats for every thread count, thin images run on their area, and progress counts
// the tiles.
#include "denoise/tiled_image.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/denoise_image.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

// The generator's seed is fixed, so equal arguments give equal floats and runs can be compared
// exactly. Noise is added without clamping, so samples may leave the range of the clean image.
std::vector<float> noisy_image(std::size_t nx, std::size_t ny, std::size_t nc, float sigma) {
  std::vector<float> image = testing_support::test_image(nx, ny, nc);
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, sigma);
  for (float& v : image) v += noise(gen);
  return image;
}

// The name must be one that find_method knows, since its result is dereferenced unchecked.
TiledImageSettings tiled(const char* method, int threads, std::size_t core, std::size_t margin) {
  TiledImageSettings s;
  s.method = *find_method(method);
  s.threads = threads;
  s.core = core;
  s.margin = margin;
  return s;
}

// A side fits one tile up to core + 2 margin = 64 + 32 = 96, which covers both 90 and 70. The
// floats must then match exactly, even with three threads asked for.
TEST(TiledImage, AnImageThatFitsOneTileIsTheWholeImageResult) {
  for (const char* method : {"posterior", "fast"}) {
    const std::vector<float> noisy = noisy_image(90, 70, 3, 15.0f);
    std::vector<float> whole = noisy, tiles = noisy;
    DenoiseSettings settings;
    settings.method = *find_method(method);
    denoise_image(whole.data(), 90, 70, 3, 15.0f, settings);
    denoise_image_tiled(tiles.data(), 90, 70, 3, 15.0f, tiled(method, 3, 64, 16));
    EXPECT_EQ(tiles, whole) << method;
  }
}

// With core 48 and margin 12 the image is cut into ceil(150 / 48) = 4 by ceil(110 / 48) = 3 tiles,
// so 3 and 8 threads both have several tiles to finish in varying order.
TEST(TiledImage, ManyTilesGiveTheSameFloatsForEveryThreadCountAndDenoise) {
  const std::size_t nx = 150, ny = 110, nc = 3;
  const std::vector<float> clean = testing_support::test_image(nx, ny, nc);
  const std::vector<float> noisy = noisy_image(nx, ny, nc, 20.0f);
  std::vector<float> single = noisy;
  denoise_image_tiled(single.data(), nx, ny, nc, 20.0f, tiled("posterior", 1, 48, 12));
  for (const int threads : {3, 8}) {
    std::vector<float> parallel = noisy;
    denoise_image_tiled(parallel.data(), nx, ny, nc, 20.0f, tiled("posterior", threads, 48, 12));
    EXPECT_EQ(parallel, single) << threads << " threads";
  }
  // Equal floats alone would also pass if nothing were denoised, so the squared error against the
  // clean image must drop to less than half.
  double before = 0.0, after = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    before += std::pow(double(noisy[i]) - clean[i], 2);
    after += std::pow(double(single[i]) - clean[i], 2);
  }
  EXPECT_LT(after, 0.5 * before);
}

// A thin image is cut along its long side only: every tile is the image's height high.
TEST(TiledImage, ThinImagesRunOnTilesOfTheirOwnHeight) {
  for (const std::size_t ny : {1u, 3u}) {
    const std::size_t nx = 700;
    std::vector<float> image = noisy_image(nx, ny, 1, 10.0f);
    // Despite its name, calls keeps the last done value reported, not how often progress ran. It
    // is read after the run has returned and must equal the tile total.
    std::size_t calls = 0, total = 0;
    TiledImageSettings s = tiled("fast", 4, kTileCore, kTileMargin);
    s.progress = [&](std::size_t done, std::size_t tiles) {
      calls = done;
      total = tiles;
    };
    denoise_image_tiled(image.data(), nx, ny, 1, 10.0f, s);
    EXPECT_EQ(total, tile_grid(nx, ny).tiles());
    EXPECT_EQ(calls, total);
    EXPECT_EQ(tile_grid(nx, ny).y.side, ny);
    for (const float v : image) ASSERT_TRUE(std::isfinite(v));
  }
}

// Blocks of whole tiles denoised apart, each from the samples its tiles read, and joined region
// by region give the whole tiled run's floats: grey and colour, a grid of one tile row, blocks
// of one and of two tiles, joins of regions that are not the blocks.
TEST(TiledImage, BlocksDenoisedApartJoinToTheTiledRun) {
  // A tile side is 48 + 16 = 64. Lengths 170, 130 and 150 therefore give 4, 3 and 4 tiles, while
  // 60 fits in one, which makes the grid with a single tile row.
  const std::size_t core = 48, margin = 8;
  const struct {
    std::size_t nx, ny, nc;
    std::vector<std::size_t> columns, rows;  // block edges in tiles
  } cases[] = {{170, 130, 3, {0, 1, 3, 4}, {0, 2, 3}}, {150, 60, 1, {0, 2, 4}, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " x " << c.nc);
    const std::vector<float> noisy = noisy_image(c.nx, c.ny, c.nc, 20.0f);
    std::vector<float> whole = noisy;
    const TiledImageSettings settings = tiled("fast", 3, core, margin);
    denoise_image_tiled(whole.data(), c.nx, c.ny, c.nc, 20.0f, settings);
    const TileGrid grid = tile_grid(c.nx, c.ny, core, margin);
    // The last edges must equal the tile counts, or the blocks would not cover the grid and the
    // join would lack bands.
    ASSERT_EQ(grid.x.count, c.columns.back());
    ASSERT_EQ(grid.y.count, c.rows.back());
    std::vector<TileBand> bands;
    for (std::size_t i = 0; i + 1 < c.rows.size(); ++i)
      for (std::size_t j = 0; j + 1 < c.columns.size(); ++j) {
        // Rows and columns are half-open ranges of tiles, so the last tile of the block is row1 -
        // 1, column1 - 1.
        const TileBlock block{c.rows[i], c.rows[i + 1], c.columns[j], c.columns[j + 1]};
        // Exactly what the block's tiles read.
        SampleRegion region{c.nx, c.ny};
        // The region runs from where the first tile starts reading to where the last one stops.
        // For tile columns 1 to 2 of the 170 wide image the cores span [48, 144), so with the
        // margin of 8 the region is [40, 152), 112 samples wide.
        region.x = static_cast<std::size_t>(tile_reads(grid.x, block.column0).begin);
        region.y = static_cast<std::size_t>(tile_reads(grid.y, block.row0).begin);
        region.width = static_cast<std::size_t>(tile_reads(grid.x, block.column1 - 1).end) - region.x;
        region.height = static_cast<std::size_t>(tile_reads(grid.y, block.row1 - 1).end) - region.y;
        std::vector<float> part;
        for (std::size_t ch = 0; ch < c.nc; ++ch)
          for (std::size_t y = region.y; y < region.y + region.height; ++y) {
            // The image is planar: channel ch starts ch * ny rows in. The part is packed the same
            // way, with region.height rows per channel.
            const auto row = noisy.begin() + static_cast<std::ptrdiff_t>((ch * c.ny + y) * c.nx);
            part.insert(part.end(), row + static_cast<std::ptrdiff_t>(region.x),
                        row + static_cast<std::ptrdiff_t>(region.x + region.width));
          }
        std::vector<TileBand> got = denoise_tile_block(part.data(), region, c.nc, block, 20.0f, settings);
        // Dropping the region's first column takes away samples that the block's first tiles read,
        // which must be refused rather than filled in.
        if (region.x > 0) {
          SampleRegion short_region = region;
          ++short_region.x;
          --short_region.width;
          EXPECT_THROW(denoise_tile_block(part.data(), short_region, c.nc, block, 20.0f, settings),
                       std::invalid_argument);
        }
        for (TileBand& b : got) bands.push_back(std::move(b));
      }
    // Pointers are taken once bands has stopped growing, since a push_back could move the elements
    // and leave them dangling.
    std::vector<const TileBand*> all;
    for (const TileBand& b : bands) all.push_back(&b);
    // The second region starts at column 40, row 13 and ends before column 117. It crosses a block
    // edge in both cases, at 48 in the first and at 96 in the second, so the join has to cut and
    // blend across blocks.
    for (const SampleRegion& out : {SampleRegion{c.nx, c.ny, 0, 0, c.nx, c.ny},
                                    SampleRegion{c.nx, c.ny, 40, 13, 77, c.ny - 20}}) {
      const std::vector<float> joined = join_tile_bands(all, out, c.nc, settings);
      // Mismatches are counted so that a bad join reports one number instead of a failure per
      // sample. Row y of the region is row out.y + y of the whole image, and columns shift by
      // out.x likewise.
      std::size_t differ = 0;
      for (std::size_t ch = 0; ch < c.nc; ++ch)
        for (std::size_t y = 0; y < out.height; ++y)
          for (std::size_t x = 0; x < out.width; ++x)
            differ += joined[(ch * out.height + y) * out.width + x] !=
                      whole[(ch * c.ny + out.y + y) * c.nx + out.x + x];
      EXPECT_EQ(differ, 0u) << "region at " << out.x << ", " << out.y;
    }
    // A single band cannot cover the full image, so the join must throw instead of returning a
    // result with gaps.
    EXPECT_THROW(join_tile_bands({all.front()}, SampleRegion{c.nx, c.ny, 0, 0, c.nx, c.ny}, c.nc, settings),
                 std::invalid_argument);
  }
}

// Two channels are refused even though the buffer holds exactly 4 * 2 * 2 = 16 samples, and so is
// a width of zero.
TEST(TiledImage, RefusesWhatDenoiseImageRefuses) {
  std::vector<float> image(16, 1.0f);
  EXPECT_THROW(denoise_image_tiled(image.data(), 4, 2, 2, 5.0f, TiledImageSettings()), std::invalid_argument);
  EXPECT_THROW(denoise_image_tiled(image.data(), 0, 4, 1, 5.0f, TiledImageSettings()), std::invalid_argument);
}

}  // namespace
