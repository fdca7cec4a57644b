#include "app/noise.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

// Samples per block: the draws of one block are made while the deviates of the previous one are
// computed.
constexpr int kBlock = 16384;

struct Draws {
  std::vector<double> radius, angle;  // u1 and u2 of every sample of the block
};

// The generator's draws for samples [start, start + n), in sample order.
void draw_block(Draws& d, int n) {
  for (int k = 0; k < n; ++k) {
    double u1 = mt_genrand_res53();
    while (u1 == 0.0) u1 = mt_genrand_res53();  // ln 0 would make the deviate infinite
    d.radius[k] = u1;
    d.angle[k] = mt_genrand_res53();
  }
}

// The Box-Muller deviate of one sample's draws, added to the sample.
float noisy_sample(float sample, double u1, double u2, float sigma) {
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double t = r * static_cast<double>(sigma);
  const double c = std::cos(u2 * 6.283185307179586);
  return static_cast<float>(t * c) + sample;
}

}  // namespace

// What is computed is fixed per sample by its two draws; the draws come from one generator in
// sample order. The deviates are independent once drawn, so they are computed on all threads,
// one block at a time, while one thread draws the next block.
void addnoise_seeded(float* samples, int count, float sigma, std::uint32_t seed) {
  mt_init_genrand(seed);
  if (count <= 0) return;
  const int blocks = (count + kBlock - 1) / kBlock;
  const int first = std::min(kBlock, count);
  Draws buffers[2];
  for (Draws& d : buffers) {
    d.radius.resize(static_cast<size_t>(first));
    d.angle.resize(static_cast<size_t>(first));
  }
  draw_block(buffers[0], first);
#pragma omp parallel
  for (int b = 0; b < blocks; ++b) {
    const int start = b * kBlock;
    const int n = std::min(kBlock, count - start);
#pragma omp single nowait
    if (b + 1 < blocks) draw_block(buffers[(b + 1) % 2], std::min(kBlock, count - start - n));
    const Draws& d = buffers[b % 2];
#pragma omp for schedule(dynamic, 1024)
    for (int k = 0; k < n; ++k)
      samples[start + k] = noisy_sample(samples[start + k], d.radius[k], d.angle[k], sigma);
  }
}

void addnoise(float* samples, int count, float sigma) {
  addnoise_seeded(samples, count, sigma, static_cast<std::uint32_t>(std::time(nullptr)));
}
