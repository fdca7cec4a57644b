// Denoises a small synthetic image through the installed library's public entry point and checks
// that the noise went down. Prints "consumer: ok" and exits 0, or says what failed and exits 1.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "denoise/denoise_image.h"
#include "denoise/sigma_estimate.h"

using namespace pyrclean;

int main() {
  const std::size_t nx = 48, ny = 40;
  std::vector<float> clean(nx * ny), noisy(nx * ny);
  std::mt19937 generator(7);
  std::normal_distribution<float> normal(0.0f, 20.0f);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    clean[i] = 60.0f + 120.0f * static_cast<float>((i % nx) / (nx / 2));
    noisy[i] = clean[i] + normal(generator);
  }
  const double sigma = estimate_sigma(noisy.data(), nx, ny, 1);
  std::vector<float> denoised = noisy;
  DenoiseSettings settings;
  settings.method = *find_method("posterior");
  denoise_image(denoised.data(), nx, ny, 1, 20.0f, settings);
  double before = 0.0, after = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    before += (noisy[i] - clean[i]) * (noisy[i] - clean[i]);
    after += (denoised[i] - clean[i]) * (denoised[i] - clean[i]);
  }
  if (!(sigma > 10.0 && sigma < 30.0) || !(after < before / 4.0)) {
    std::printf("consumer: sigma estimate %g, squared error %g before, %g after\n", sigma, before, after);
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
