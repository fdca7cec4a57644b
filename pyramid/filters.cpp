// The filter bank of the pyramid: size tables, radial and angular filters and the filter set.
// Each filter is sampled on the unshifted frequency grid of the spectra it multiplies. The
// float/double split of every expression is part of the result and kept as written.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "pyramid/internal.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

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

// Runs row(j) for every row j of a grid on up to `threads` threads; every element is a pure
// function of its frequencies, so the rows are shared out.
template <class Row>
void for_each_row(size_t rows, int threads, const Row& row) {
  run_tasks(static_cast<int>(rows), threads, [&row](int j) { row(static_cast<size_t>(j)); });
}

// A new rows x cols filter whose element (j, i) is value(fx_i, fy_j).
template <class Value>
float* sample_grid(size_t cols, size_t rows, Value value, int threads = 0) {
  MallocFloats filter(malloc_floats(rows * cols));
  for_each_row(rows, threads > 0 ? threads : pyramid_threads(), [&](size_t j) {
    const float fy = grid_frequency(j, rows);
    for (size_t i = 0; i < cols; ++i) filter[j * cols + i] = value(grid_frequency(i, cols), fy);
  });
  return filter.release();
}

// The distance of (fx, fy) from the zero frequency, in double.
double distance(float fx, float fy) {
  return std::hypot(static_cast<double>(fx), static_cast<double>(fy));
}

// The radius the radial filters are sampled at: the distance over the divisor, rounded to float.
float radius(double distance, float divisor) {
  return static_cast<float>(distance / static_cast<double>(divisor));
}

// cos((pi/2) * log2(scaled/pi)): the transition of the radial filters; scaled is 2r (high-pass)
// or 4r (low-pass), formed in float by the caller.
float transition(float scaled) {
  return static_cast<float>(std::cos(kHalfPi * log2_of(static_cast<double>(scaled) / kPi)));
}

float high_value(float r) {
  if (r <= kQuarterPi) return 0.0f;
  if (r < kHalfPi) return transition(2.0f * r);
  return 1.0f;
}

float low_value(float r) {
  if (r <= kQuarterPi) return 1.0f;
  if (r < kHalfPi) return transition(4.0f * r);
  return 0.0f;
}

size_t entry_cols(size_t** table, size_t entry) { return table[entry][0]; }
size_t entry_rows(size_t** table, size_t entry) { return table[entry][1]; }

}  // namespace

Angular::Angular(int orientation, int Nor_)
    : Nor(Nor_),
      alpha(compute_alpha(Nor_)),
      cosTheta(std::cos((orientation * kPi) / Nor_)),
      sinTheta(std::sin((orientation * kPi) / Nor_)),
      h((Nor_ - 1) % 2 == 0 ? 1.0f : -1.0f) {}

std::vector<Angular> angular_set(int Nor) {
  std::vector<Angular> angular;
  for (int o = 0; o < Nor; ++o) angular.emplace_back(o, Nor);
  return angular;
}

void angular_rows(const std::vector<Angular>& angular, size_t cols, size_t rows, size_t j,
                  float* out) {
  const float fy = grid_frequency(j, rows);
  for (size_t i = 0; i < cols; ++i) {
    const float fx = grid_frequency(i, cols);
    const double d = distance(fx, fy);
    for (size_t o = 0; o < angular.size(); ++o) out[o * cols + i] = angular[o](fx, fy, d);
  }
}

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
    return high_value(radius(distance(fx, fy), radiusDivisor));
  });
}

float* low_filters(size_t cols, size_t rows, float radiusDivisor) {
  return sample_grid(cols, rows, [radiusDivisor](float fx, float fy) {
    return low_value(radius(distance(fx, fy), radiusDivisor));
  });
}

float* steerable_filters(size_t cols, size_t rows, int orientation, int Nor, int threads) {
  require_orientations("steerable_filters", Nor);
  const Angular angular(orientation, Nor);
  return sample_grid(
      cols, rows, [&](float fx, float fy) { return angular(fx, fy, distance(fx, fy)); }, threads);
}

// The whole set in one pass over the full-size grid. Scale s samples its filters at the
// frequencies of a side of n/2^s, and with n divisible by 2^Nsc grid index k there is exactly
// grid index k*2^s of the full side (same double, same branch), so every filter of a coarser
// scale is its scale-0 counterpart (the same function of the frequency) taken at every 2^s-th
// row and column. Each full-size row is sampled once: the distance and the direction once for
// all filters, and then handed down to the coarser scales whose grid contains it.
void filter_set(float** bandFilters, float** lowFilters, size_t** bandSizes, size_t** lowSizes,
                size_t cols, size_t rows, int Nor, int Nsc, int threads) {
  require_counts("filters", Nsc, Nor);
  require_even_splits("filters", rows, cols, Nsc);
  const size_t residual = static_cast<size_t>(Nsc) * Nor + 1;
  MallocArrays band(residual + 1);
  MallocArrays low(static_cast<size_t>(Nsc) + 1);
  for (size_t b = 0; b <= residual; ++b)
    band[b] = malloc_floats(entry_cols(bandSizes, b) * entry_rows(bandSizes, b));
  for (size_t s = 0; s <= static_cast<size_t>(Nsc); ++s)
    low[s] = malloc_floats(entry_cols(lowSizes, s) * entry_rows(lowSizes, s));
  const std::vector<Angular> angular = angular_set(Nor);

  for_each_row(rows, threads, [&](size_t j) {
    const float fy = grid_frequency(j, rows);
    float* const highRow = band[0] + j * cols;
    float* const lowRow = low[0] + j * cols;
    float* const scaleLowRow = low[1] + j * cols;
    for (size_t i = 0; i < cols; ++i) {
      const float fx = grid_frequency(i, cols);
      const double d = distance(fx, fy);
      const float r = radius(d, 1.0f);
      highRow[i] = high_value(radius(d, 2.0f));
      lowRow[i] = low_value(radius(d, 2.0f));
      scaleLowRow[i] = low_value(r);
      const float radial = high_value(r);
      for (int o = 0; o < Nor; ++o) band[1 + o][j * cols + i] = angular[o](fx, fy, d) * radial;
    }
    // Coarser scales whose grid holds this row: row j / 2^s of scale s, every 2^s-th column.
    for (int s = 1; s < Nsc && j % (size_t(1) << s) == 0; ++s) {
      const size_t scaleCols = cols >> s;
      const size_t target = (j >> s) * scaleCols;
      for (int f = 0; f <= Nor; ++f) {
        float* const to = f == Nor ? low[s + 1] : band[1 + static_cast<size_t>(s) * Nor + f];
        const float* const from = (f == Nor ? low[1] : band[1 + f]) + j * cols;
        for (size_t i = 0; i < scaleCols; ++i) to[target + i] = from[i << s];
      }
    }
  });
  // The low-pass residual's filter is the low-pass filter of the coarsest scale.
  std::memcpy(band[residual], low[Nsc],
              entry_cols(lowSizes, Nsc) * entry_rows(lowSizes, Nsc) * sizeof(float));
  band.hand_over(bandFilters);
  low.hand_over(lowFilters);
}

}  // namespace pyrclean
