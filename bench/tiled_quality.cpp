// pyrclean_tiled_quality: the quality of the tiled denoiser against the whole-image one.
//
//   pyrclean_tiled_quality [--modes LIST] [--sigmas LIST] [--tiles LIST] [--threads N] IMAGE...
//
// Every IMAGE (a PNG; default the bundled ones) gets the program's noise at every sigma of LIST
// (default 10,25,50) with seed 1, and is denoised with every method of LIST (default every
// method of the library's table) once whole (denoise_image) and once on the tile grid of every
// CORE/MARGIN of --tiles (default the library's). Printed: one table row per image, sigma and
// method, with the PSNR of the whole-image result and the difference tiled - whole in dB for
// each grid, and the wall times.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/measures.h"
#include "app/noise.h"
#include "denoise/denoise_image.h"
#include "denoise/tiled_image.h"
#include "quality_common.h"
#include "io/io_png.h"

using namespace pyrclean;
using bench::Grid;
using bench::seconds_since;
using bench::split;

int main(int argc, char** argv) {
  std::vector<std::string> modes, images;
  for (const Method& m : methods()) modes.push_back(m.name);
  std::vector<float> sigmas = {10, 25, 50};
  std::vector<Grid> grids = {{kTileCore, kTileMargin}};
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--modes" && valued) {
      modes = split(argv[++i]);
    } else if (arg == "--sigmas" && valued) {
      sigmas.clear();
      for (const std::string& s : split(argv[++i])) sigmas.push_back(std::strtof(s.c_str(), nullptr));
    } else if (arg == "--tiles" && valued) {
      grids.clear();
      if (!bench::parse_grids(argv[++i], &grids)) return 2;
    } else if (arg == "--threads" && valued) {
      threads = std::atoi(argv[++i]);
    } else {
      images.push_back(arg);
    }
  }
  if (images.empty()) images = bench::bundled_images();

  std::printf("| image | size | sigma | method | whole PSNR |");
  for (const Grid& g : grids) std::printf(" %zu/%zu tiled - whole |", g.core, g.margin);
  std::printf(" whole s |");
  for (const Grid& g : grids) std::printf(" %zu/%zu s |", g.core, g.margin);
  std::printf("\n|---|---|---|---|---|");
  for (std::size_t k = 0; k < 2 * grids.size() + 1; ++k) std::printf("---|");
  std::printf("\n");
  for (const std::string& path : images) {
    Image read;
    if (!bench::read_image(path, &read)) return 1;
    const std::size_t nx = read.nx, ny = read.ny, nc = read.nc;
    const int count = static_cast<int>(nx * ny * nc);
    const std::vector<float>& clean = read.samples;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const float sigma : sigmas) {
      std::vector<float> noisy = clean;
      addnoise_seeded(noisy.data(), count, sigma, 1);
      for (const std::string& method : modes) {
        const Method* found = find_method(method);
        if (!found) {
          std::fprintf(stderr, "unknown method %s\n", method.c_str());
          return 2;
        }
        float psnr, rmse;
        std::vector<float> whole = noisy;
        DenoiseSettings settings;
        settings.method = *found;
        settings.threads = threads;
        auto start = std::chrono::steady_clock::now();
        denoise_image(whole.data(), nx, ny, nc, sigma, settings);
        const double wholeSeconds = seconds_since(start);
        ComputeMeasurements(clean.data(), whole.data(), count, &psnr, &rmse);
        std::printf("| %s | %zux%zux%zu | %g | %s | %.4f |", name.c_str(), nx, ny, nc, sigma,
                    method.c_str(), psnr);
        std::vector<double> times;
        for (const Grid& g : grids) {
          std::vector<float> tiled = noisy;
          TiledImageSettings ts;
          ts.method = *found;
          ts.threads = threads;
          ts.core = g.core;
          ts.margin = g.margin;
          start = std::chrono::steady_clock::now();
          denoise_image_tiled(tiled.data(), nx, ny, nc, sigma, ts);
          times.push_back(seconds_since(start));
          float tiledPsnr, tiledRmse;
          ComputeMeasurements(clean.data(), tiled.data(), count, &tiledPsnr, &tiledRmse);
          std::printf(" %+.4f |", tiledPsnr - psnr);
        }
        std::printf(" %.2f |", wholeSeconds);
        for (const double t : times) std::printf(" %.2f |", t);
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
