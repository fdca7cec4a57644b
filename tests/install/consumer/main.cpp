// Denoises a small synthetic 8-bit image held in the consumer's own buffer through the installed
// library's public entry point (denoise/denoise.h) and checks that the noise estimate is near the
// noise added and that the noise went down. Prints "consumer: ok" and exits 0, or says what failed
// and exits 1.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "denoise/denoise.h"

using namespace pyrclean;

int main() {
  const std::size_t nx = 64, ny = 48;
  std::vector<double> clean(nx * ny);
  std::vector<std::uint8_t> noisy(nx * ny);
  std::mt19937 generator(7);
  std::normal_distribution<double> normal(0.0, 20.0);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    clean[i] = 60.0 + 120.0 * static_cast<double>((i % nx) / (nx / 2));
    const double sample = std::fmin(255.0, std::fmax(0.0, clean[i] + normal(generator)));
    noisy[i] = static_cast<std::uint8_t>(std::lround(sample));
  }
  const ImageView view = ImageView::interleaved(noisy.data(), SampleType::u8, nx, ny, 1);
  const NoiseReport estimate = estimate_noise(view);
  const ImageBuffer denoised = denoise(view, Noise::gaussian(20.0));
  const auto* out = static_cast<const std::uint8_t*>(denoised.view().data);
  double before = 0.0, after = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    before += (noisy[i] - clean[i]) * (noisy[i] - clean[i]);
    after += (out[i] - clean[i]) * (out[i] - clean[i]);
  }
  const double sigma = estimate.noise.sigma;
  if (!(sigma > 10.0 && sigma < 30.0) || !(after < before / 4.0)) {
    std::printf("consumer: sigma estimate %g, squared error %g before, %g after\n", sigma, before,
                after);
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
