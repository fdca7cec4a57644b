// pyrclean_nonlocal_speed: one run of the fused method (or one of its parts) on an 8-bit PNG
// that already holds its noise, for timing and peak memory from outside (/usr/bin/time -v).
//
//   pyrclean_nonlocal_speed [--mode fused|whole|bm|fast] [--threads N] [--clean PNG]
//                           [--out PNG] SIGMA NOISY.png
//
// fused: fused_denoise on the tile grid (the default); whole: fused_denoise on the whole image;
// bm: block_matching_denoise_tiled (336/24) under the clipping correction; fast: the pyramid
// method on the tile grid (denoise_image_tiled).
// Printed: the mode, the wall time of the denoising alone, the fusion's weight and, with
// --clean, the PSNR of the result rounded and clipped to 8 bits. bench/nonlocal_scale.py runs it
// beside OpenCV's non-local means on a 12-megapixel photo.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/measures.h"
#include "denoise/block_matching.h"
#include "denoise/denoise_image.h"
#include "denoise/nonlocal_fusion.h"
#include "denoise/tiled_image.h"
#include "io/io_png.h"
#include "quality_common.h"

using namespace pyrclean;

int main(int argc, char** argv) {
  std::string mode = "fused", cleanPath, outPath;
  int threads = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (arg == "--clean" && i + 1 < argc) cleanPath = argv[++i];
    else if (arg == "--out" && i + 1 < argc) outPath = argv[++i];
    else args.push_back(arg);
  }
  if (args.size() != 2 || (mode != "fused" && mode != "whole" && mode != "bm" && mode != "fast")) {
    std::fprintf(stderr, "usage: %s [--mode fused|whole|bm|fast] [--threads N] [--clean PNG] "
                 "[--out PNG] SIGMA NOISY.png\n", argv[0]);
    return 2;
  }
  const float sigma = std::strtof(args[0].c_str(), nullptr);
  Image image;
  if (!bench::read_image(args[1], &image)) return 1;
  const std::size_t nx = image.nx, ny = image.ny, nc = image.nc;
  std::vector<float>& samples = image.samples;

  DenoiseSettings settings;
  settings.method = *find_method("fast");
  settings.threads = threads;
  settings.clip_correction = true;
  double weight = -1.0;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "fused" || mode == "whole") {
    weight = fused_denoise(samples.data(), nx, ny, nc, sigma, settings, mode == "fused").weight;
  } else if (mode == "bm") {
    denoise_under_model(samples.data(), nx, ny, nc, gaussian_noise(sigma), true, [&](float s) {
      block_matching_denoise_tiled(samples.data(), nx, ny, nc, s, threads, kTileCore,
                                   kTileMargin);
    });
  } else {
    TiledImageSettings tiles;
    tiles.method = settings.method;
    tiles.threads = threads;
    denoise_image_tiled(samples.data(), nx, ny, nc, sigma, tiles);
  }
  const double seconds = bench::seconds_since(start);
  std::printf("%s %zu x %zu x %zu sigma %g: %.2f s", mode.c_str(), nx, ny, nc, sigma, seconds);
  if (weight >= 0.0) std::printf(", weight %.4f", weight);
  for (float& v : samples) v = std::fmin(255.0f, std::fmax(0.0f, std::nearbyint(v)));
  if (!cleanPath.empty()) {
    Image clean;
    if (!bench::read_image(cleanPath, &clean)) return 1;
    if (clean.samples.size() != samples.size()) {
      std::fprintf(stderr, "%s has another shape\n", cleanPath.c_str());
      return 1;
    }
    float psnr, rmse;
    ComputeMeasurements(clean.samples.data(), samples.data(), static_cast<int>(samples.size()),
                        &psnr, &rmse);
    std::printf(", PSNR %.4f dB", psnr);
  }
  std::printf("\n");
  if (!outPath.empty() && io_png_write_f32(outPath.c_str(), samples.data(), nx, ny, nc) != 0) {
    std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
    return 1;
  }
  return 0;
}
