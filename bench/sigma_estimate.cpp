// pyrclean_sigma_estimate: how well pyrdenoise's noise estimate does on the bundled images.
//
//   pyrclean_sigma_estimate [MODE [IMAGE...]]      (default MODE best, images data/*.png)
//
// For every image and sigma 5, 10, 25 and 50 it adds the program's own noise (seed 1) to the
// clean float samples, estimates sigma from the noisy samples as pyrdenoise does, and denoises
// the same noisy samples twice with MODE (on the whole image: best fuses there): once with the
// true sigma (what pyrclean does) and once with the estimate (what pyrdenoise does). It prints
// one Markdown table row per case: the estimate and its relative error, and the PSNR of both
// results against the clean image.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "denoise/denoise_image.h"
#include "denoise/run.h"
#include "app/measures.h"
#include "app/noise.h"
#include "denoise/sigma_estimate.h"
#include "io/io_png.h"

using namespace pyrclean;

namespace {

float psnr_of(const std::vector<float>& clean, std::vector<float> noisy, std::size_t nx,
              std::size_t ny, std::size_t nc, float sigma, const DenoiseSettings& settings) {
  denoise_whole(noisy.data(), nx, ny, nc, sigma, settings);
  float psnr, rmse;
  ComputeMeasurements(clean.data(), noisy.data(), static_cast<int>(clean.size()), &psnr, &rmse);
  return psnr;
}

}  // namespace

int main(int argc, char** argv) {
  DenoiseSettings settings;
  settings.method = methods().front();
  if (argc > 1) {
    const Method* method = find_method(argv[1]);
    if (!method) {
      std::fprintf(stderr, "usage: pyrclean_sigma_estimate [%s [IMAGE...]]\n",
                   method_names("|").c_str());
      return 2;
    }
    settings.method = *method;
  }
  std::vector<std::string> images;
  for (int i = 2; i < argc; ++i) images.push_back(argv[i]);
  if (images.empty())
    for (const char* name : {"camera", "chelsea", "coins"})
      images.push_back(std::string(PYRCLEAN_DATA_DIR) + "/" + name + ".png");

  std::printf("| image | sigma | estimate | error | PSNR, true sigma | PSNR, estimate | difference |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const std::string& path : images) {
    const Image image = io_png_read_f32(path.c_str());
    const std::size_t nx = image.nx, ny = image.ny, nc = image.nc;
    if (image.samples.empty() || (nc != 1 && nc != 3)) {
      std::fprintf(stderr, "cannot read %s as a grey or RGB image\n", path.c_str());
      return 1;
    }
    const std::vector<float>& clean = image.samples;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (float sigma : {5.0f, 10.0f, 25.0f, 50.0f}) {
      std::vector<float> noisy = clean;
      addnoise_seeded(noisy.data(), static_cast<int>(noisy.size()), sigma, 1);
      const float estimate = static_cast<float>(estimate_sigma(noisy.data(), nx, ny, nc));
      const float withTrue = psnr_of(clean, noisy, nx, ny, nc, sigma, settings);
      const float withEstimate = psnr_of(clean, noisy, nx, ny, nc, estimate, settings);
      std::printf("| %s | %g | %.3f | %+.2f %% | %.4f | %.4f | %+.4f |\n", name.c_str(), sigma,
                  estimate, 100.0 * (estimate - sigma) / sigma, withTrue, withEstimate,
                  withEstimate - withTrue);
      std::fflush(stdout);
    }
  }
  return 0;
}
