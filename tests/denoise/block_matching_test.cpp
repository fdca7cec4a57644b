#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "denoise/block_matching.h"
#include "denoise/color.h"
#include "denoise/tiled.h"
#include "denoise/nonlocal_fusion.h"
#include "io/io_png.h"

using namespace pyrclean;

namespace {

void add_noise(std::vector<float>& samples, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  for (float& v : samples) v += normal(rng);
}

double rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(s / double(a.size()));
}

double psnr(const std::vector<float>& clean, const std::vector<float>& estimate) {
  return 20.0 * std::log10(255.0 / rmse(clean, estimate));
}

// The top-left rows x cols of camera.png (grey).
std::vector<float> camera_crop(std::size_t rows, std::size_t cols) {
  const Image image = io_png_read_f32(PYRCLEAN_DATA_DIR "/camera.png");
  std::vector<float> crop;
  for (std::size_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < cols; ++x)
      crop.push_back(image.samples[(y + 100) * image.nx + x + 150]);
  return crop;
}

}  // namespace

// A constant image holds nothing but the DC coefficient of every group: both passes keep it
// (grey and colour, on an odd size whose last reference row and column are off the grid, and
// with the distance's prefilter).
TEST(BlockMatching, ConstantImageIsUnchanged) {
  for (const std::size_t nc : {1, 3}) {
    const std::size_t nx = 37, ny = 29;
    std::vector<float> samples(nx * ny * nc, 100.0f);
    block_matching_denoise(samples.data(), nx, ny, nc, 20.0f, 2);
    for (const float v : samples) ASSERT_NEAR(v, 100.0f, 0.01f) << nc;
  }
  // The same through the distance's prefilter.
  BlockMatchingParams prefiltered = hard_threshold_params(50.0f);
  prefiltered.lambda2d = 2.0f;
  const PlaneList constant = {Plane(29, 37, 100.0f)};
  const Plane out = hard_threshold_pass(constant, constant[0], 50.0f, prefiltered, 2)[0];
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out.data()[i], 100.0f, 0.01f);
}

// Noise on a flat image is averaged away, up to the edges of the image.
TEST(BlockMatching, FlatImageWithNoiseComesBackFlat) {
  const std::size_t nx = 64, ny = 48;
  const std::vector<float> clean(nx * ny, 128.0f);
  std::vector<float> samples = clean;
  add_noise(samples, 20.0f, 1);
  block_matching_denoise(samples.data(), nx, ny, 1, 20.0f, 2);
  EXPECT_LT(rmse(samples, clean), 2.0);
}

// On a photograph the filter removes most of the noise, and the fusion is not worse than the
// better of its two estimates (by more than a few hundredths of a dB); its progress counts every
// step once, in order.
TEST(BlockMatching, PhotographDenoisedAndFusionKeepsTheBetterEstimate) {
  const std::size_t nx = 128, ny = 128;
  const std::vector<float> clean = camera_crop(ny, nx);
  std::vector<float> noisy = clean;
  add_noise(noisy, 25.0f, 2);
  std::vector<float> nonlocal = noisy;
  block_matching_denoise(nonlocal.data(), nx, ny, 1, 25.0f, 2);
  EXPECT_GT(psnr(clean, nonlocal), psnr(clean, noisy) + 7.0);

  std::vector<float> fused = noisy;
  DenoiseSettings settings;
  settings.method = *find_method("best");
  settings.threads = 2;
  std::vector<std::pair<std::size_t, std::size_t>> steps;
  const FusionResult result =
      fused_denoise(fused.data(), nx, ny, 1, 25.0f, settings, false, true,
                    [&](std::size_t done, std::size_t total) { steps.push_back({done, total}); });
  EXPECT_EQ(result.nonlocal, nonlocal);
  ASSERT_FALSE(steps.empty());
  for (std::size_t k = 0; k < steps.size(); ++k)
    EXPECT_EQ(steps[k], std::make_pair(k, steps.size() - 1)) << "progress in order, to the end";
  const double better = std::max(psnr(clean, result.pyramid), psnr(clean, result.nonlocal));
  EXPECT_GT(psnr(clean, fused), better - 0.05)
      << psnr(clean, result.pyramid) << " " << psnr(clean, result.nonlocal) << " " << result.weight;
  EXPECT_GE(result.weight, 0.0);
  EXPECT_LE(result.weight, 1.0);
  for (const double w : result.class_weights) {
    EXPECT_GE(w, 0.0);
    EXPECT_LE(w, 1.0);
  }
}

// The weights from hand-made sums: the image's is the pooled minimiser -dx / dd clamped to
// [0, 1]; a class's follows its own minimiser as far as its spread allows: all the way with no
// spread, hardly at all with a large one, not at all with no disagreement (dd 0); and two
// risk tiles' sums add per class.
TEST(BlockMatching, ClassWeightsShrinkTowardsTheImagesWeightByTheirSpread) {
  FusionRiskSums a, b;
  a.dd = {100.0, 100.0, 100.0, 0.0};
  a.dx = {-80.0, -20.0, -50.0, 0.0};
  a.spread = {0.0, 1e9, 0.0, 0.0};
  b.dd = {100.0, 0.0, 0.0, 0.0};
  b.dx = {-40.0, 0.0, 0.0, 0.0};
  const FusionWeights w = fusion_weight({a, b});
  const double image = 190.0 / 400.0;
  EXPECT_DOUBLE_EQ(w.weight, image);
  EXPECT_DOUBLE_EQ(w.classes[0], 0.6);
  EXPECT_NEAR(w.classes[1], image, 1e-6);
  EXPECT_LT(w.classes[1], image);  // towards 0.2, by a hair
  EXPECT_DOUBLE_EQ(w.classes[2], 0.5);
  EXPECT_DOUBLE_EQ(w.classes[3], image);
  FusionRiskSums beyond;
  beyond.dd = {1.0, 1.0, 1.0, 1.0};
  beyond.dx = {-3.0, -3.0, 2.0, 2.0};
  const FusionWeights clamped = fusion_weight({beyond});
  EXPECT_EQ(clamped.weight, 0.5);
  EXPECT_EQ(clamped.classes, (std::array<double, kFusionClasses>{1.0, 1.0, 0.0, 0.0}));
  beyond.dx = {3.0, 3.0, 3.0, 3.0};
  EXPECT_EQ(fusion_weight({beyond}).weight, 0.0);
  EXPECT_EQ(fusion_weight({}).weight, 1.0);
}

// On a tile grid (here 3 x 3 tiles of a 160 x 160 crop) the filter keeps the whole image's
// quality, and the thread count does not change the result.
TEST(BlockMatching, TiledKeepsTheWholeImagesQuality) {
  const std::size_t nx = 160, ny = 160;
  const std::vector<float> clean = camera_crop(ny, nx);
  std::vector<float> noisy = clean;
  add_noise(noisy, 25.0f, 5);
  std::vector<float> whole = noisy, tiled = noisy, tiledAgain = noisy;
  block_matching_denoise(whole.data(), nx, ny, 1, 25.0f, 2);
  block_matching_denoise_tiled(tiled.data(), nx, ny, 1, 25.0f, 1, 64, 16);
  block_matching_denoise_tiled(tiledAgain.data(), nx, ny, 1, 25.0f, 4, 64, 16);
  EXPECT_EQ(tiled, tiledAgain);
  EXPECT_NEAR(psnr(clean, tiled), psnr(clean, whole), 0.05);
}

// A colour image whose channels are equal stays grey: the colour-difference channels hold no
// signal and the luminance's groups serve all three.
TEST(BlockMatching, GreyColourImageStaysGrey) {
  const std::size_t nx = 40, ny = 36, plane = nx * ny;
  std::vector<float> grey(plane);
  for (std::size_t i = 0; i < plane; ++i) grey[i] = float(60 + (i % nx) * 3 + (i / nx) % 7);
  add_noise(grey, 15.0f, 3);
  std::vector<float> colour;
  for (int c = 0; c < 3; ++c) colour.insert(colour.end(), grey.begin(), grey.end());
  block_matching_denoise(colour.data(), nx, ny, 3, 15.0f, 2);
  for (std::size_t i = 0; i < plane; ++i) {
    ASSERT_NEAR(colour[i], colour[plane + i], 0.01f);
    ASSERT_NEAR(colour[i], colour[2 * plane + i], 0.01f);
  }
}

// The strips, the tiles and the risk's sums are added in a fixed order: the thread count leaves
// every bit as it is, for the filter and for the fusion (whose probes run the filter again), on
// an image of one tile (where the tiled fusion is the whole image's) and on one of two tiles.
TEST(BlockMatching, ThreadCountDoesNotChangeTheResult) {
  struct Shape {
    std::size_t nx, ny, nc;
  };
  for (const Shape& shape : {Shape{70, 53, 3}, Shape{420, 30, 1}}) {
    const std::size_t nx = shape.nx, ny = shape.ny, nc = shape.nc;
    const bool oneTile = nx <= kTileCore + 2 * kTileMargin;
    std::vector<float> noisy(nx * ny * nc);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = float((i * 37) % 200 + 20);
    add_noise(noisy, 30.0f, 4);
    std::vector<std::vector<float>> filtered, fused, tiled;
    for (const int threads : {1, 3, 8}) {
      std::vector<float> samples = noisy;
      block_matching_denoise(samples.data(), nx, ny, nc, 30.0f, threads);
      filtered.push_back(samples);
      samples = noisy;
      DenoiseSettings settings;
      settings.method = *find_method("best");
      settings.threads = threads;
      fused_denoise(samples.data(), nx, ny, nc, 30.0f, settings);
      fused.push_back(samples);
      samples = noisy;
      fused_denoise(samples.data(), nx, ny, nc, 30.0f, settings, true);
      tiled.push_back(samples);
      if (oneTile) {
        EXPECT_EQ(tiled.back(), fused.back()) << "an image of one tile is the whole image";
      }
    }
    for (const auto* runs : {&filtered, &fused, &tiled}) {
      EXPECT_EQ((*runs)[0], (*runs)[1]) << nx;
      EXPECT_EQ((*runs)[0], (*runs)[2]) << nx;
    }
  }
}

// Noise of another deviation in the colour-difference channels than in the luminance: told the
// channels' factors, the filter thresholds each channel at its own level and removes much more
// of the stronger colour noise than when told one deviation; factors out of range are refused.
// The fused run in parts, as pyrclean.dask runs it on chunks: two parts cut at the tile-core
// boundary, each holding only what its tile reads; the risk tile's sums from each part, the
// weight from them in tile order, each tile blended in its part and the pieces added in tile order
// give fused_denoise's samples bit for bit, under the clipping correction (grey, cut along x) and
// in colour (cut along y). A part refuses a tile whose samples it lacks.
TEST(BlockMatching, FusedRunInPartsIsTheWholeRun) {
  struct Shape {
    std::size_t nx, ny, nc;
  };
  for (const Shape& shape : {Shape{400, 30, 1}, Shape{30, 400, 3}}) {
    const std::size_t nx = shape.nx, ny = shape.ny, nc = shape.nc;
    std::vector<float> noisy(nx * ny * nc);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = float((i * 37) % 240 + 8);
    add_noise(noisy, 25.0f, 6);
    for (float& v : noisy) v = std::clamp(std::round(v), 0.0f, 255.0f);
    DenoiseSettings settings;
    settings.method = *find_method("best");
    settings.threads = 2;
    settings.clip_correction = true;
    std::vector<float> expected = noisy;
    fused_denoise(expected.data(), nx, ny, nc, 25.0f, settings, true);

    const TileGrid grid = tile_grid(nx, ny);
    ASSERT_EQ(grid.tiles(), 2u);
    ASSERT_EQ(fusion_risk_tiles(grid), (std::vector<std::size_t>{0, 1}));
    const FusionNoise noise = fusion_noise(noisy.data(), nx, ny, nc, 25.0f, settings);
    EXPECT_TRUE(noise.clipped);
    const bool alongX = nx > ny;
    const std::size_t length = alongX ? nx : ny;
    std::vector<std::vector<float>> samples(2);
    std::vector<std::unique_ptr<FusionTiles>> parts;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t begin = k ? kTileCore - kTileMargin : 0;
      const std::size_t end = k ? length : kTileCore + kTileMargin;
      const SampleRegion r = alongX ? SampleRegion{nx, ny, begin, 0, end - begin, ny}
                                    : SampleRegion{nx, ny, 0, begin, nx, end - begin};
      for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t y = r.y; y < r.y + r.height; ++y)
          for (std::size_t x = r.x; x < r.x + r.width; ++x)
            samples[k].push_back(noisy[(c * ny + y) * nx + x]);
      parts.push_back(std::make_unique<FusionTiles>(samples[k].data(), r, nc, grid, noise, settings));
    }
    std::vector<FusionRiskSums> sums;
    for (std::size_t t = 0; t < 2; ++t) sums.push_back(parts[t]->risk(t, 3));
    const FusionWeights w = fusion_weight(sums);
    std::vector<float> joined(noisy.size(), 0.0f);
    for (std::size_t t = 0; t < 2; ++t)
      add_fusion_piece(grid, parts[t]->blend(t, w, 1), nc, joined.data(),
                       SampleRegion{nx, ny, 0, 0, nx, ny});
    EXPECT_EQ(joined, expected) << nx << " x " << ny;
    EXPECT_THROW(parts[0]->estimate(1, 0, 1), std::invalid_argument);
  }
}

TEST(BlockMatching, EachChannelAtItsOwnDeviation) {
  const std::size_t nx = 96, ny = 96, plane = nx * ny;
  const std::vector<float> grey = camera_crop(ny, nx);
  PlaneList planes(3, Plane(ny, nx));
  for (int c = 0; c < 3; ++c) std::copy(grey.begin(), grey.end(), planes[c].data());
  std::vector<float> clean;
  for (const Plane& p : planes) clean.insert(clean.end(), p.data(), p.data() + plane);
  ColorTransform(planes, int(nx), int(ny), ColorDirection::to_opponent);
  const std::array<float, 3> factors = {1.0f, 3.0f, 3.0f};
  std::mt19937 rng(6);
  std::normal_distribution<float> normal(0.0f, 10.0f);
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < plane; ++i) planes[c].data()[i] += factors[c] * normal(rng);
  ColorTransform(planes, int(nx), int(ny), ColorDirection::to_rgb);
  std::vector<float> noisy;
  for (const Plane& p : planes) noisy.insert(noisy.end(), p.data(), p.data() + plane);
  std::vector<float> told = noisy, untold = noisy;
  block_matching_denoise(told.data(), nx, ny, 3, 10.0f, 2, factors);
  block_matching_denoise(untold.data(), nx, ny, 3, 10.0f, 2);
  EXPECT_GT(psnr(clean, told), psnr(clean, untold) + 2.0);

  for (const float bad : {0.0f, -1.0f, NAN})
    EXPECT_THROW(block_matching_denoise(told.data(), nx, ny, 3, 10.0f, 1, {1.0f, bad, 1.0f}),
                 std::invalid_argument);
}

// Planes smaller than a patch come back as they are (the first pass) or as the pilot (the
// second); refused arguments throw and leave the samples unchanged.
TEST(BlockMatching, SmallPlanesAndRefusals) {
  const PlaneList noisy = {Plane(5, 20, 3.0f)}, pilot = {Plane(5, 20, 4.0f)};
  EXPECT_EQ(hard_threshold_pass(noisy, noisy[0], 10.0f, hard_threshold_params(10.0f), 1)[0],
            noisy[0]);
  EXPECT_EQ(wiener_pass(noisy, pilot, pilot[0], 10.0f, wiener_params(10.0f), 1)[0], pilot[0]);
  EXPECT_THROW(wiener_pass(noisy, {Plane(5, 21)}, pilot[0], 10.0f, wiener_params(10.0f), 1),
               std::invalid_argument);

  std::vector<float> samples(16 * 16 * 2, 7.0f);
  const std::vector<float> before = samples;
  EXPECT_THROW(block_matching_denoise(samples.data(), 16, 16, 2, 10.0f, 1), std::invalid_argument);
  EXPECT_THROW(block_matching_denoise(samples.data(), 0, 16, 1, 10.0f, 1), std::invalid_argument);
  EXPECT_THROW(block_matching_denoise(samples.data(), 16, 16, 1, -1.0f, 1), std::invalid_argument);
  EXPECT_THROW(block_matching_denoise(samples.data(), 16, 16, 1, NAN, 1), std::invalid_argument);
  EXPECT_EQ(samples, before);
}
