#include "app/noise.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "plane/tasks.h"

using namespace pyrclean;

namespace {

// Samples per block: the draws of one block are made while the deviates of the previous one are
// computed, in chunks of kChunk samples. A block's threads are started for it (plain threads that
// sleep while they wait), so a block is large enough that starting them costs little.
constexpr int kBlock = 65536;
constexpr int kChunk = 1024;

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
// sample order. The deviates are independent once drawn, so they are computed on all threads
// (the OpenMP default count), one block at a time, while one thread draws the next block.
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
  const int threads = omp_get_max_threads();
  for (int b = 0; b < blocks; ++b) {
    const int start = b * kBlock;
    const int n = std::min(kBlock, count - start);
    const Draws& d = buffers[b % 2];
    // Task 0 draws the next block; task c >= 1 adds the deviates of chunk c - 1 of this one.
    run_tasks(1 + (n + kChunk - 1) / kChunk, threads, [&](int task) {
      if (task == 0) {
        if (b + 1 < blocks) draw_block(buffers[(b + 1) % 2], std::min(kBlock, count - start - n));
        return;
      }
      const int end = std::min(n, task * kChunk);
      for (int k = (task - 1) * kChunk; k < end; ++k)
        samples[start + k] = noisy_sample(samples[start + k], d.radius[k], d.angle[k], sigma);
    });
  }
}

void addnoise(float* samples, int count, float sigma) {
  addnoise_seeded(samples, count, sigma, static_cast<std::uint32_t>(std::time(nullptr)));
}
