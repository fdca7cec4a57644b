#include "app/noise.h"

#include <cmath>
#include <ctime>

void addnoise_seeded(float* samples, int count, float sigma, std::uint32_t seed) {
  mt_init_genrand(seed);
  for (int i = 0; i < count; ++i) {
    double u1 = mt_genrand_res53();
    while (u1 == 0.0) u1 = mt_genrand_res53();  // ln 0 would make the deviate infinite
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double t = r * static_cast<double>(sigma);
    const double u2 = mt_genrand_res53();
    const double c = std::cos(u2 * 6.283185307179586);
    samples[i] = static_cast<float>(t * c) + samples[i];
  }
}

void addnoise(float* samples, int count, float sigma) {
  addnoise_seeded(samples, count, sigma, static_cast<std::uint32_t>(std::time(nullptr)));
}
