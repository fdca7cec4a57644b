// pyrclean_experiment: one denoising experiment without PNG output, for the benchmark scripts.
//
//   pyrclean_experiment IMAGE SIGMA SEED MODE [RAW_OUTPUT]
//
// Adds the program's noise (seeded with SEED) to IMAGE, denoises it with MODE (one of the
// methods of denoise/method.h: best, fast, posterior or map; best fuses on the whole image) and
// prints one line: "noisy_psnr noisy_rmse psnr rmse seconds", PSNR and RMSE computed on the float buffers exactly as pyrclean's report does, seconds the wall time of
// the denoising. With RAW_OUTPUT the denoised float samples are written there as raw native
// floats (PlanarImage order), which is what build comparisons look at.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "denoise/denoise_image.h"
#include "denoise/run.h"
#include "app/frontend.h"
#include "app/measures.h"
#include "app/noise.h"
#include "io/io_png.h"

using namespace pyrclean;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pyrclean_experiment IMAGE SIGMA SEED MODE [RAW_OUTPUT]\n");
    return 2;
  }
  Image input = io_png_read_f32(argv[1]);
  if (input.samples.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const float sigma = static_cast<float>(std::strtod(argv[2], nullptr));
  std::uint32_t seed;
  const Method* method = find_method(argv[4]);
  if (!parse_seed(argv[3], &seed) || !method) {
    std::fprintf(stderr, "bad seed or mode\n");
    return 2;
  }
  DenoiseSettings settings;
  settings.method = *method;
  const std::size_t nx = input.nx, ny = input.ny, nc = input.nc;
  float* const image = input.samples.data();
  const int count = static_cast<int>(input.samples.size());
  const std::vector<float> clean = input.samples;
  addnoise_seeded(image, count, sigma, seed);
  float noisyPsnr, noisyRmse, psnr, rmse;
  ComputeMeasurements(clean.data(), image, count, &noisyPsnr, &noisyRmse);

  const auto start = std::chrono::steady_clock::now();
  denoise_whole(image, nx, ny, nc, sigma, settings);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ComputeMeasurements(clean.data(), image, count, &psnr, &rmse);
  std::printf("%.4f %.4f %.4f %.4f %.3f\n", noisyPsnr, noisyRmse, psnr, rmse, seconds);

  if (argc > 5) {
    FILE* raw = std::fopen(argv[5], "wb");
    if (!raw || std::fwrite(image, sizeof(float), count, raw) != static_cast<std::size_t>(count) ||
        std::fclose(raw) != 0) {
      std::fprintf(stderr, "cannot write %s\n", argv[5]);
      return 1;
    }
  }
  return 0;
}
