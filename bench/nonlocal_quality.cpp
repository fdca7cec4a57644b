// pyrclean_nonlocal_quality: the pyramid denoiser, the block-matching filter and their fusion
// on 8-bit images with clipped noise.
//
//   pyrclean_nonlocal_quality [--sigmas LIST] [--threads N] [--tiles LIST] [--fused-tiled] IMAGE...
//
// Every IMAGE (a PNG; default the bundled ones) gets the program's noise at every sigma of LIST
// (default 10,25,50; seed 1), rounded and clipped to 0..255 as an 8-bit file holds it, and is
// denoised, with the true sigma and the clipping correction, by fast (the pyramid method,
// denoise_image), by the block-matching filter alone and by their fusion (nonlocal_fusion.h,
// the method table's best). Printed: one
// table row per image and sigma with the PSNR of each result rounded and clipped to 8 bits, the
// fusion's weight of the pyramid estimate, the blend at the weight the clean image would choose
// (its PSNR and weight: what a perfect risk estimate would give) and the wall times, then the
// means and how often the fusion beats fast and falls short of the better of its two parts.
// --tiles CORE/MARGIN,... adds, per grid, the block-matching filter run on that tile grid
// (block_matching_denoise_tiled): its PSNR minus the whole image's, in dB, at the end of the row.
// --fused-tiled runs the fusion on the library's tile grid (fused_denoise's `tiled`) instead of
// on the whole image.
// bench/nonlocal_images.py writes the other images of the table (astronaut, coffee, moon, strands).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/measures.h"
#include "app/noise.h"
#include "denoise/block_matching.h"
#include "denoise/denoise_image.h"
#include "denoise/nonlocal_fusion.h"
#include "quality_common.h"
#include "io/io_png.h"

using namespace pyrclean;
using bench::seconds_since;
using bench::split;

namespace {

void quantise(std::vector<float>& samples) {
  for (float& v : samples) v = std::fmin(255.0f, std::fmax(0.0f, std::nearbyint(v)));
}

float psnr8(const std::vector<float>& clean, std::vector<float> estimate) {
  quantise(estimate);
  float psnr, rmse;
  ComputeMeasurements(clean.data(), estimate.data(), static_cast<int>(clean.size()), &psnr, &rmse);
  return psnr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> images;
  std::vector<float> sigmas = {10, 25, 50};
  int threads = 0;
  std::vector<bench::Grid> grids;
  bool fusedTiled = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--sigmas" && valued) {
      sigmas.clear();
      for (const std::string& s : split(argv[++i]))
        sigmas.push_back(std::strtof(s.c_str(), nullptr));
    } else if (arg == "--threads" && valued) {
      threads = std::atoi(argv[++i]);
    } else if (arg == "--fused-tiled") {
      fusedTiled = true;
    } else if (arg == "--tiles" && valued) {
      if (!bench::parse_grids(argv[++i], &grids)) return 2;
    } else {
      images.push_back(arg);
    }
  }
  if (images.empty()) images = bench::bundled_images();

  DenoiseSettings settings;
  settings.method = *find_method("fast");
  settings.threads = threads;
  settings.clip_correction = true;

  std::printf("| image | sigma | fast | block matching | fused | weight | oracle blend |"
              " oracle weight | fast s | bm s | fused s |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  double sums[4] = {0, 0, 0, 0};
  int cases = 0, ahead = 0, below = 0;
  for (const std::string& path : images) {
    Image read;
    if (!bench::read_image(path, &read)) return 1;
    const std::size_t nx = read.nx, ny = read.ny, nc = read.nc;
    const std::vector<float>& clean = read.samples;
    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.'));
    for (const float sigma : sigmas) {
      std::vector<float> noisy = clean;
      addnoise_seeded(noisy.data(), static_cast<int>(noisy.size()), sigma, 1);
      quantise(noisy);

      std::vector<float> fast = noisy;
      auto start = std::chrono::steady_clock::now();
      denoise_image(fast.data(), nx, ny, nc, gaussian_noise(sigma), settings);
      const double fastSeconds = seconds_since(start);

      std::vector<float> bm = noisy;
      start = std::chrono::steady_clock::now();
      denoise_under_model(bm.data(), nx, ny, nc, gaussian_noise(sigma), true, [&](float s) {
        block_matching_denoise(bm.data(), nx, ny, nc, s, threads);
      });
      const double bmSeconds = seconds_since(start);

      std::vector<float> fused = noisy;
      start = std::chrono::steady_clock::now();
      const FusionResult fusion =
          fused_denoise(fused.data(), nx, ny, nc, sigma, settings, fusedTiled, true);
      const double fusedSeconds = seconds_since(start);
      // The weight a clean image would choose, for comparison.
      double dd = 0.0, de = 0.0;
      for (std::size_t i = 0; i < clean.size(); ++i) {
        const double d = static_cast<double>(fusion.pyramid[i]) - fusion.nonlocal[i];
        dd += d * d;
        de += d * (static_cast<double>(fusion.nonlocal[i]) - clean[i]);
      }
      const double oracle = dd > 0.0 ? std::fmin(1.0, std::fmax(0.0, -de / dd)) : 1.0;
      std::vector<float> blend(clean.size());
      for (std::size_t i = 0; i < clean.size(); ++i)
        blend[i] = static_cast<float>(oracle) * fusion.pyramid[i] +
                   static_cast<float>(1.0 - oracle) * fusion.nonlocal[i];
      const float p[4] = {psnr8(clean, fast), psnr8(clean, bm), psnr8(clean, fused),
                          psnr8(clean, blend)};
      for (int k = 0; k < 4; ++k) sums[k] += p[k];
      ++cases;
      if (p[2] > p[0]) ++ahead;
      if (p[2] < std::max(p[0], p[1]) - 0.02f) ++below;
      std::printf("| %s | %g | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                  name.c_str(), sigma, p[0], p[1], p[2], fusion.weight, p[3], oracle, fastSeconds,
                  bmSeconds, fusedSeconds);
      for (const auto& grid : grids) {
        std::vector<float> tiled = noisy;
        denoise_under_model(tiled.data(), nx, ny, nc, gaussian_noise(sigma), true, [&](float s) {
          block_matching_denoise_tiled(tiled.data(), nx, ny, nc, s, threads, grid.core,
                                       grid.margin);
        });
        std::printf("  %zu/%zu tiled - whole %+.4f dB\n", grid.core, grid.margin,
                    psnr8(clean, tiled) - p[1]);
      }
      std::fflush(stdout);
    }
  }
  if (cases > 0)
    std::printf("| mean of %d | | %.3f | %.3f | %.3f | | %.3f | | | | |\n\n"
                "fused ahead of fast in %d cases, more than 0.02 dB below the better of the two in"
                " %d\n", cases, sums[0] / cases, sums[1] / cases, sums[2] / cases,
                sums[3] / cases, ahead, below);
  return 0;
}
