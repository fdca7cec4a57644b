// Pictures whose noise estimate fails, for the residual check's tests: dark fine-grained texture
// (foliage, a forest) in linear light, the sRGB curve, and photon noise drawn from a fixed stream.
#ifndef PYRCLEAN_TESTS_SUPPORT_DARK_TEXTURE_H
#define PYRCLEAN_TESTS_SUPPORT_DARK_TEXTURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/normal.h"

namespace testing_support {

// A field of standard deviation about 1 with some correlation between neighbours, nc planes of
// n x n: white noise times `white` plus its 3 x 3 box mean (rescaled to deviation 1) times
// 1 - white, the sum rescaled.
inline std::vector<double> grain(std::size_t n, std::size_t nc, std::uint32_t seed, double white = 0.0) {
  Normal normal(seed);
  const std::size_t plane = n * n;
  std::vector<double> noise(nc * plane), out(nc * plane);
  for (double& v : noise) v = normal();
  const double w = white, norm = std::sqrt(w * w + (1.0 - w) * (1.0 - w) + 2.0 * w * (1.0 - w) / 3.0);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        double sum = 0.0;
        for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(n - 1, y + 1); ++yy)
          for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(n - 1, x + 1); ++xx)
            sum += noise[c * plane + yy * n + xx];
        const std::size_t k = c * plane + y * n + x;
        out[k] = (w * noise[k] + (1.0 - w) * sum / 3.0) / norm;  // 9 samples: deviation 3
      }
  return out;
}

// The sRGB encoding of linear light, both on [0, 1] (clamped).
inline double srgb(double linear) {
  const double v = std::min(std::max(linear, 0.0), 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// A Poisson deviate of mean lambda from the stream (products of uniforms; a rounded normal one
// above 30).
inline double poisson(double lambda, Normal& normal) {
  if (lambda > 30.0) return std::max(0.0, std::round(lambda + std::sqrt(lambda) * normal()));
  const double limit = std::exp(-lambda);
  double product = 1.0;
  int k = -1;
  do {
    product *= (normal.engine()() + 1.0) / 4294967297.0;
    ++k;
  } while (product > limit);
  return k;
}

// A clean colour picture of n x n in linear light on [0, 1], planar: a brightness base + bright
// * (x / n)^2, the channels 1, 0.8, 0.6 of it, times exp(contrast * grain - contrast^2 / 2) left
// of `smooth_from` (a fraction of the width) and plain to its right.
inline std::vector<double> dark_texture(std::size_t n, double base, double bright, double contrast,
                                        double smooth_from, double white = 0.0) {
  const std::vector<double> g = grain(n, 3, 11, white);
  const std::size_t plane = n * n;
  std::vector<double> lin(3 * plane);
  const double tint[3] = {1.0, 0.8, 0.6};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        const double u = static_cast<double>(x) / static_cast<double>(n);
        const std::size_t k = c * plane + y * n + x;
        const double t = u < smooth_from ? std::exp(contrast * g[k] - contrast * contrast / 2.0) : 1.0;
        lin[k] = std::min(1.0, (base + bright * u * u) * tint[c] * t);
      }
  return lin;
}

// Linear light to its 8-bit sRGB encoding's clean image on [0, 1] (whole steps of 1/255).
inline std::vector<double> srgb_encoded(const std::vector<double>& lin) {
  std::vector<double> out(lin.size());
  std::transform(lin.begin(), lin.end(), out.begin(),
                 [](double v) { return std::round(srgb(v) * 255.0) / 255.0; });
  return out;
}

// Dark fine-grained foliage, n x n, sRGB-encoded (the clean image of the residual check's
// foliage case): Gaussian noise on it is read as noise that rises in the shadows.
inline std::vector<double> dark_foliage(std::size_t n) {
  return srgb_encoded(dark_texture(n, 0.003, 0.3, 1.2, 0.7, 0.7));
}

}  // namespace testing_support

#endif
