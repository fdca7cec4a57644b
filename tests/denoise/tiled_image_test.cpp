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

std::vector<float> noisy_image(std::size_t nx, std::size_t ny, std::size_t nc, float sigma) {
  std::vector<float> image = testing_support::test_image(nx, ny, nc);
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, sigma);
  for (float& v : image) v += noise(gen);
  return image;
}

TiledImageSettings tiled(const char* method, int threads, std::size_t core, std::size_t margin) {
  TiledImageSettings s;
  s.method = *find_method(method);
  s.threads = threads;
  s.core = core;
  s.margin = margin;
  return s;
}

TEST(TiledImage, AnImageThatFitsOneTileIsTheWholeImageResult) {
  for (const char* method : {"posterior", "best"}) {
    const std::vector<float> noisy = noisy_image(90, 70, 3, 15.0f);
    std::vector<float> whole = noisy, tiles = noisy;
    DenoiseSettings settings;
    settings.method = *find_method(method);
    denoise_image(whole.data(), 90, 70, 3, 15.0f, settings);
    denoise_image_tiled(tiles.data(), 90, 70, 3, 15.0f, tiled(method, 3, 64, 16));
    EXPECT_EQ(tiles, whole) << method;
  }
}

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
    std::size_t calls = 0, total = 0;
    TiledImageSettings s = tiled("best", 4, kTileCore, kTileMargin);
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

TEST(TiledImage, RefusesWhatDenoiseImageRefuses) {
  std::vector<float> image(16, 1.0f);
  EXPECT_THROW(denoise_image_tiled(image.data(), 4, 2, 2, 5.0f, TiledImageSettings()), std::invalid_argument);
  EXPECT_THROW(denoise_image_tiled(image.data(), 0, 4, 1, 5.0f, TiledImageSettings()), std::invalid_argument);
}

}  // namespace
