// The filter bank of the pyramid: size tables, radial and angular filters and the filter set.
// Each filter is sampled on the unshifted frequency grid of the spectra it multiplies. The
// float/double split of every expression is part of the result and kept as written.
#include <cmath>
#include <cstddef>

#include "pyramid/internal.h"
#include "pyramid/steerable_pyramid.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn2 = 0.6931471805599453;

double log2_of(double x) { return std::log(x) / kLn2; }

// Frequency of grid index k of n: (2*pi*k)/n below the half, shifted down by 2*pi from the half
// on, in double and rounded to float. The zero frequency (0, 0) has r = 0 and falls into the
// flat part of both radial filters (high-pass 0, low-pass 1).
float grid_frequency(size_t k, size_t n) {
  const double f = (kTwoPi * static_cast<double>(k)) / static_cast<double>(n);
  return static_cast<float>(k < n / 2 ? f : f - kTwoPi);
}

// A new rows x cols filter whose element (j, i) is value(fx_i, fy_j). Every element is a pure
// function of its frequencies, so the rows are shared out over threads.
template <class Value>
float* sample_grid(size_t cols, size_t rows, Value value) {
  float* filter = malloc_floats(rows * cols);
#pragma omp parallel for schedule(static)
  for (size_t j = 0; j < rows; ++j) {
    const float fy = grid_frequency(j, rows);
    for (size_t i = 0; i < cols; ++i) filter[j * cols + i] = value(grid_frequency(i, cols), fy);
  }
  return filter;
}

float radius(float fx, float fy, float divisor) {
  return static_cast<float>(std::hypot(static_cast<double>(fx), static_cast<double>(fy)) /
                            static_cast<double>(divisor));
}

// cos((pi/2) * log2(scaled/pi)): the transition of the radial filters; scaled is 2r (high-pass)
// or 4r (low-pass), formed in float by the caller.
float transition(float scaled) {
  return static_cast<float>(std::cos(kHalfPi * log2_of(static_cast<double>(scaled) / kPi)));
}

// Reduction of an angle into [0, 2*pi); fmod alone leaves negative angles negative.
double mod_two_pi(double angle) {
  const double m = std::fmod(angle, kTwoPi);
  return m < 0.0 ? m + kTwoPi : m;
}

// 1 when the direction phi + shift - theta, reduced, lies within a quarter turn of pi.
float half_plane(float phi, double shift, double theta) {
  return std::fabs(mod_two_pi(static_cast<double>(phi) + shift - theta) - kPi) < kHalfPi ? 1.0f
                                                                                       : 0.0f;
}

size_t entry_cols(size_t** table, size_t entry) { return table[entry][0]; }
size_t entry_rows(size_t** table, size_t entry) { return table[entry][1]; }

}  // namespace

void size_filters(size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor,
                  int Nsc) {
  require_counts("size_filters", Nsc, Nor);
  const auto set = [](size_t* pair, size_t c, size_t r) {
    pair[0] = c;
    pair[1] = r;
  };
  set(bandSizes[0], cols, rows);
  set(lowSizes[0], cols, rows);
  size_t scaleCols = cols;
  size_t scaleRows = rows;
  for (int s = 0; s < Nsc; ++s, scaleCols /= 2, scaleRows /= 2) {
    for (int o = 0; o < Nor; ++o) set(bandSizes[1 + s * Nor + o], scaleCols, scaleRows);
    set(lowSizes[s + 1], scaleCols, scaleRows);
  }
  set(bandSizes[Nsc * Nor + 1], lowSizes[Nsc][0], lowSizes[Nsc][1]);
}

float compute_alpha(int n) {
  require_orientations("compute_alpha", n);
  const auto log_sum = [](int last) {
    float sum = 0.0f;
    for (int k = 2; k <= last; ++k)
      sum = static_cast<float>(static_cast<double>(sum) + std::log(static_cast<double>(k)));
    return sum;
  };
  const float s1 = log_sum(n - 1);
  const float s2 = log_sum(2 * n - 2);
  const float exponent = static_cast<float>((n - 1) * kLn2 + static_cast<double>(s1) -
                                            (std::log(static_cast<double>(n)) + s2) / 2.0);
  return static_cast<float>(std::exp(static_cast<double>(exponent)));
}

float* high_filters(size_t cols, size_t rows, float radiusDivisor) {
  return sample_grid(cols, rows, [radiusDivisor](float fx, float fy) {
    const float r = radius(fx, fy, radiusDivisor);
    if (r <= kQuarterPi) return 0.0f;
    if (r < kHalfPi) return transition(2.0f * r);
    return 1.0f;
  });
}

float* low_filters(size_t cols, size_t rows, float radiusDivisor) {
  return sample_grid(cols, rows, [radiusDivisor](float fx, float fy) {
    const float r = radius(fx, fy, radiusDivisor);
    if (r <= kQuarterPi) return 1.0f;
    if (r < kHalfPi) return transition(4.0f * r);
    return 0.0f;
  });
}

float* steerable_filters(size_t cols, size_t rows, int orientation, int Nor) {
  require_orientations("steerable_filters", Nor);
  const float alpha = compute_alpha(Nor);
  const double theta = (orientation * kPi) / Nor;
  const float h = (Nor - 1) % 2 == 0 ? 1.0f : -1.0f;
  return sample_grid(cols, rows, [&](float fx, float fy) {
    const float phi =
        static_cast<float>(std::atan2(static_cast<double>(fy), static_cast<double>(fx)));
    const float u = static_cast<float>(std::cos(static_cast<double>(phi) - theta));
    float g = 1.0f;
    for (int k = 1; k < Nor; ++k) g *= u;
    const float nearSide = half_plane(phi, kPi, theta);
    const float farSide = half_plane(phi, kTwoPi, theta);
    return alpha * g * nearSide + h * alpha * g * farSide;
  });
}

void filters(float** bandFilters, float** lowFilters, size_t** bandSizes, size_t** lowSizes,
             size_t cols, size_t rows, int Nor, int Nsc) {
  require_counts("filters", Nsc, Nor);
  const size_t residual = static_cast<size_t>(Nsc) * Nor + 1;
  MallocArrays band(residual + 1);
  MallocArrays low(static_cast<size_t>(Nsc) + 1);
  band[0] = high_filters(cols, rows, 2.0f);
  band[residual] =
      low_filters(entry_cols(bandSizes, residual), entry_rows(bandSizes, residual), 1.0f);
  low[0] = low_filters(cols, rows, 2.0f);
  for (int s = 0; s < Nsc; ++s) {
    low[s + 1] = low_filters(entry_cols(lowSizes, s + 1), entry_rows(lowSizes, s + 1), 1.0f);
    const size_t first = 1 + static_cast<size_t>(s) * Nor;
    const size_t scaleCols = entry_cols(bandSizes, first);
    const size_t scaleRows = entry_rows(bandSizes, first);
    const size_t n = scaleCols * scaleRows;
    const MallocFloats radial(high_filters(scaleCols, scaleRows, 1.0f));
    for (int o = 0; o < Nor; ++o) {
      float* oriented = steerable_filters(scaleCols, scaleRows, o, Nor);
      band[first + o] = oriented;
      for (size_t k = 0; k < n; ++k) oriented[k] *= radial[k];
    }
  }
  band.hand_over(bandFilters);
  low.hand_over(lowFilters);
}
