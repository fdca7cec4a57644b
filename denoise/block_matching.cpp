// block_matching.cpp - the two passes of the block-matching filter (block_matching.h).
//
// The arithmetic is float throughout: distances, transforms, gains and the weighted sums (a
// sample's sums hold a few hundred terms of one sign, which float keeps to about 1e-5). The
// inner loops (distances, the 2-D transforms as two 8 x 8 matrix products, the Haar steps, the
// aggregation) are written on 8-float GCC vectors and compiled for AVX2 and for plain x86-64,
// picked at run time; no operation is fused or reordered between the two, so both give the
// same bits.
#include "denoise/block_matching.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include "denoise/color.h"
#include "denoise/tiled.h"
#include "plane/simd.h"
#include "plane/tasks.h"

namespace pyrclean {

BlockMatchingParams hard_threshold_params(float sigma) {
  BlockMatchingParams p;
  if (sigma > 40.0f) p.tau = 5000.0f;
  return p;
}

BlockMatchingParams wiener_params(float sigma) {
  BlockMatchingParams p;
  p.group_max = 32;
  p.tau = sigma > 40.0f ? 3500.0f : 400.0f;
  return p;
}

namespace {

constexpr int kSide = 8, kLength = kSide * kSide;

// Reference rows of one strip: enough work per task to hide the strip's margins, few enough
// strips per image for the threads to share.
constexpr int kReferenceRowsPerStrip = 6;

typedef float V8 __attribute__((vector_size(32)));
typedef int V8i __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));
typedef int V16i __attribute__((vector_size(64)));

// d[a * cols + b] = the sum of squared differences of `ref` and the vector at row a, column b
// of `vectors` (kLength floats each, rows `stride` floats apart), for a < rows, b < cols. Each
// sum is eight partial sums added pairwise at the end: the same floats on every instruction set.
__attribute__((target_clones("avx2", "default"))) void distances(
    const float* ref, const float* vectors, std::size_t stride, int rows, int cols, float* d) {
  V8 r[kLength / 8];
  std::memcpy(r, ref, sizeof r);
  for (int a = 0; a < rows; ++a) {
    const float* row = vectors + a * stride;
    for (int b = 0; b < cols; ++b) {
      V8 sum = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int i = 0; i < kLength / 8; ++i) {
        V8 x;
        std::memcpy(&x, row + b * kLength + 8 * i, sizeof x);
        const V8 e = x - r[i];
        sum += e * e;
      }
      d[a * cols + b] =
          ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
    }
  }
}

// Calls vector(x) for x = lo, lo + W, ... and a last time at hi - W, which covers the rest (its
// lanes overlap the call before, whose values each lane's same operations give again); scalar(x)
// for every x when [lo, hi) holds fewer than W.
template <int W, class Vector, class Scalar>
PYRCLEAN_INLINE void over_lanes(int lo, int hi, Vector vector, Scalar scalar) {
  if (hi - lo < W) {
    for (int x = lo; x < hi; ++x) scalar(x);
    return;
  }
  for (int x = lo; x + W < hi; x += W) vector(x);
  vector(hi - W);
}

// The distances of one reference row to one candidate row at one column offset, for all the
// row's references at once: for x in [lo, hi),
//   column[x] = sum over u < 8 of (a[u * stride + x] - b[u * stride + x])^2   (u in order),
// then for x in [lo, hi - 7), box[x] = column[x] + column[x + 1] + ... + column[x + 7] (in that
// order): the squared difference of the 8 x 8 patches at columns x of the rows a and b point
// into, summed by columns. W lanes at a time (one at a time in the same order below W): every
// lane width gives the same floats.
template <int W>
PYRCLEAN_INLINE void box_distances_on_lanes(const float* a, const float* b, std::size_t stride,
                                            int lo, int hi, float* column, float* box) {
  typedef float VW __attribute__((vector_size(W * sizeof(float))));
  over_lanes<W>(
      lo, hi,
      [&](int x) {
        VW sum = {};
#pragma GCC unroll 8
        for (int u = 0; u < kSide; ++u) {
          VW p, q;
          std::memcpy(&p, a + u * stride + x, sizeof p);
          std::memcpy(&q, b + u * stride + x, sizeof q);
          const VW e = p - q;
          sum += e * e;
        }
        std::memcpy(column + x, &sum, sizeof sum);
      },
      [&](int x) {
        float sum = 0.0f;
        for (int u = 0; u < kSide; ++u) {
          const float e = a[u * stride + x] - b[u * stride + x];
          sum += e * e;
        }
        column[x] = sum;
      });
  over_lanes<W>(
      lo, hi - kSide + 1,
      [&](int x) {
        VW sum;
        std::memcpy(&sum, column + x, sizeof sum);
#pragma GCC unroll 8
        for (int v = 1; v < kSide; ++v) {
          VW c;
          std::memcpy(&c, column + x + v, sizeof c);
          sum += c;
        }
        std::memcpy(box + x, &sum, sizeof sum);
      },
      [&](int x) {
        float sum = column[x];
        for (int v = 1; v < kSide; ++v) sum += column[x + v];
        box[x] = sum;
      });
}

__attribute__((target("avx512f"))) void box_distances_avx512(const float* a, const float* b,
                                                             std::size_t stride, int lo, int hi,
                                                             float* column, float* box) {
  box_distances_on_lanes<16>(a, b, stride, lo, hi, column, box);
}

__attribute__((target("avx2"))) void box_distances_avx2(const float* a, const float* b,
                                                        std::size_t stride, int lo, int hi,
                                                        float* column, float* box) {
  box_distances_on_lanes<8>(a, b, stride, lo, hi, column, box);
}

void box_distances_baseline(const float* a, const float* b, std::size_t stride, int lo, int hi,
                            float* column, float* box) {
  box_distances_on_lanes<4>(a, b, stride, lo, hi, column, box);
}

// The widest of the three for this processor.
void box_distances(const float* a, const float* b, std::size_t stride, int lo, int hi,
                   float* column, float* box) {
  static const auto run = widest_simd_target() == SimdTarget::avx512 ? box_distances_avx512
                          : widest_simd_target() == SimdTarget::avx2 ? box_distances_avx2
                                                                     : box_distances_baseline;
  run(a, b, stride, lo, hi, column, box);
}

// The first b' >= b below cols with row[b'] < cutoff, or cols. The AVX2 form compares eight at
// a time and may read up to 7 floats past row + cols.
int first_below_baseline(const float* row, int b, int cols, float cutoff) {
  while (b < cols && !(row[b] < cutoff)) ++b;
  return b;
}

__attribute__((target("avx2"))) int first_below_avx2(const float* row, int b, int cols,
                                                     float cutoff) {
  const __m256 limit = _mm256_set1_ps(cutoff);
  for (; b < cols; b += 8) {
    unsigned below = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + b), limit, _CMP_LT_OQ)));
    if (cols - b < 8) below &= (1u << (cols - b)) - 1;
    if (below != 0) return b + __builtin_ctz(below);
  }
  return cols;
}

int first_below(const float* row, int b, int cols, float cutoff) {
  static const auto run = widest_simd_target() == SimdTarget::baseline ? first_below_baseline
                                                                        : first_below_avx2;
  return run(row, b, cols, cutoff);
}

// Floats kept after a distance table, for first_below's reads past its rows.
constexpr std::size_t kTablePadding = 7;

// Sets the coefficients of `v` (n floats, a multiple of 8) of magnitude below `threshold` to 0;
// returns how many are kept.
__attribute__((target_clones("avx2", "default"))) int threshold_coefficients(float* v,
                                                                             std::size_t n,
                                                                             float threshold) {
  V8i kept = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < n; i += 8) {
    V8 x;
    std::memcpy(&x, v + i, sizeof x);
    const V8i keep = (V8)((V8i)x & 0x7fffffff) >= threshold;
    x = (V8)((V8i)x & keep);
    kept -= keep;
    std::memcpy(v + i, &x, sizeof x);
  }
  return ((kept[0] + kept[4]) + (kept[1] + kept[5])) + ((kept[2] + kept[6]) + (kept[3] + kept[7]));
}

// Scales each coefficient of `v` by p^2 / (p^2 + s2), p the same coefficient of `pilot` (n
// floats, a multiple of 8); returns the sum of the squared gains (eight partial sums added
// pairwise at the end).
__attribute__((target_clones("avx2", "default"))) float wiener_gains(float* v,
                                                                    const float* pilot,
                                                                    std::size_t n, float s2) {
  V8 gains = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < n; i += 8) {
    V8 x, p;
    std::memcpy(&x, v + i, sizeof x);
    std::memcpy(&p, pilot + i, sizeof p);
    const V8 p2 = p * p;
    const V8 g = p2 / (p2 + s2);
    x *= g;
    gains += g * g;
    std::memcpy(v + i, &x, sizeof x);
  }
  return ((gains[0] + gains[4]) + (gains[1] + gains[5])) +
         ((gains[2] + gains[6]) + (gains[3] + gains[7]));
}

// Adds weights * patch to num and weights to den over the 8 x 8 samples at `corner` (rows
// `cols` floats apart).
__attribute__((target_clones("avx2", "default"))) void aggregate(const float* weights,
                                                                 const float* patch, float* num,
                                                                 float* den, std::size_t cols) {
  for (int a = 0; a < kSide; ++a) {
    V8 w, v, sum, weight;
    std::memcpy(&w, weights + a * kSide, sizeof w);
    std::memcpy(&v, patch + a * kSide, sizeof v);
    std::memcpy(&sum, num + a * cols, sizeof sum);
    std::memcpy(&weight, den + a * cols, sizeof weight);
    sum += w * v;
    weight += w;
    std::memcpy(num + a * cols, &sum, sizeof sum);
    std::memcpy(den + a * cols, &weight, sizeof weight);
  }
}

// The Kaiser window of the aggregation, the outer product of the 1-D window of parameter beta.
std::vector<float> kaiser_window(float beta) {
  std::vector<double> w1(kSide);
  for (int n = 0; n < kSide; ++n) {
    const double t = 2.0 * n / (kSide - 1) - 1.0;
    w1[n] = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - t * t))) /
            std::cyl_bessel_i(0.0, static_cast<double>(beta));
  }
  std::vector<float> window(kLength);
  for (int a = 0; a < kSide; ++a)
    for (int b = 0; b < kSide; ++b) window[a * kSide + b] = static_cast<float>(w1[a] * w1[b]);
  return window;
}

// An invertible 8-point transform: f its matrix and g = f^-1, every coefficient splatted over
// the eight lanes of a vector (a multiplier straight from memory): forward f x f^T, inverse
// g c g^T.
struct Transform8 {
  V8 f[kSide][kSide], g[kSide][kSide];
  V16 f16[kSide][kSide], g16[kSide][kSide];  // the same in 16 lanes (two patches at once)
};

// The transform of matrix m (double) and its inverse, found by Gauss-Jordan elimination with
// partial pivoting.
Transform8 make_transform(const double (&m)[kSide][kSide]) {
  double a[kSide][2 * kSide];
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < 2 * kSide; ++c) a[r][c] = c < kSide ? m[r][c] : (c - kSide == r);
  for (int c = 0; c < kSide; ++c) {
    int pivot = c;
    for (int r = c + 1; r < kSide; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    const double p = a[c][c];
    for (int k = 0; k < 2 * kSide; ++k) a[c][k] /= p;
    for (int r = 0; r < kSide; ++r)
      if (r != c) {
        const double q = a[r][c];
        for (int k = 0; k < 2 * kSide; ++k) a[r][k] -= q * a[c][k];
      }
  }
  Transform8 t;
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      t.f[r][c] = static_cast<float>(m[r][c]) + V8{};
      t.g[r][c] = static_cast<float>(a[r][kSide + c]) + V8{};
      t.f16[r][c] = static_cast<float>(m[r][c]) + V16{};
      t.g16[r][c] = static_cast<float>(a[r][kSide + c]) + V16{};
    }
  return t;
}

// The orthonormal DCT-II, [u][n] = c_u cos(pi (2n + 1) u / 16).
Transform8 dct_transform() {
  double m[kSide][kSide];
  for (int u = 0; u < kSide; ++u)
    for (int n = 0; n < kSide; ++n)
      m[u][n] = (u == 0 ? std::sqrt(1.0 / kSide) : std::sqrt(2.0 / kSide)) *
                std::cos(M_PI * (2 * n + 1) * u / (2.0 * kSide));
  return make_transform(m);
}

// The biorthogonal 1.5 wavelet (Cohen-Daubechies-Feauveau: the Haar pair of synthesis filters
// against analysis low-pass filters of 10 taps) over three levels with periodic extension, rows
// ordered coarse to fine: approximation, level-3 detail, 2 level-2 details, 4 level-1 details.
Transform8 bior15_transform() {
  const double h = 0.0165728151840597, k = 0.1215339780164379, r = 1.0 / std::sqrt(2.0);
  const double low[10] = {h, -h, -k, k, r, r, k, -k, -h, h};  // taps 4, 5 on samples 2j, 2j+1
  double m[kSide][kSide] = {};
  for (int n = 0; n < kSide; ++n) {
    double x[kSide] = {};
    x[n] = 1.0;
    double out[kSide];
    int row = kSide;
    for (int len = kSide; len > 1; len /= 2) {
      const int half = len / 2;
      double a[kSide];
      for (int j = 0; j < half; ++j) {
        a[j] = 0.0;
        for (int t = 0; t < 10; ++t) a[j] += low[t] * x[((2 * j + t - 4) % len + len) % len];
        out[row - half + j] = r * (x[2 * j + 1] - x[2 * j]);
      }
      row -= half;
      std::copy(a, a + half, x);
    }
    out[0] = x[0];
    for (int u = 0; u < kSide; ++u) m[u][n] = out[u];
  }
  return make_transform(m);
}

const Transform8 kDct = dct_transform();
const Transform8 kBior = bior15_transform();

// out = a x b for 8 x 8 matrices, a's coefficients splatted, the rows of b and out as vectors
// (V16: two matrices side by side): each output row is the sum over k of a[r][k] times row k of
// b, k in order, unrolled with the rows in registers.
template <class V>
PYRCLEAN_INLINE void product8(const V (&a)[kSide][kSide], const V (&b)[kSide], V (&out)[kSide]) {
#pragma GCC unroll 8
  for (int r = 0; r < kSide; ++r) {
    V sum = a[r][0] * b[0];
#pragma GCC unroll 8
    for (int k = 1; k < kSide; ++k) sum += a[r][k] * b[k];
    out[r] = sum;
  }
}

// The shuffles of transpose8: unpacks of row pairs, then of pairs of pairs, then of the 128-bit
// halves; in 16 lanes the same within each 256-bit half.
template <class V>
struct TransposeMasks;

template <>
struct TransposeMasks<V8> {
  typedef V8i M;
  static constexpr M lo1 = {0, 8, 1, 9, 4, 12, 5, 13}, hi1 = {2, 10, 3, 11, 6, 14, 7, 15};
  static constexpr M lo2 = {0, 1, 8, 9, 4, 5, 12, 13}, hi2 = {2, 3, 10, 11, 6, 7, 14, 15};
  static constexpr M lo3 = {0, 1, 2, 3, 8, 9, 10, 11}, hi3 = {4, 5, 6, 7, 12, 13, 14, 15};
};

template <>
struct TransposeMasks<V16> {
  typedef V16i M;
  static constexpr M lo1 = {0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29};
  static constexpr M hi1 = {2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31};
  static constexpr M lo2 = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
  static constexpr M hi2 = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};
  static constexpr M lo3 = {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27};
  static constexpr M hi3 = {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31};
};

// out = m^T for an 8 x 8 matrix of 8 row vectors (V16: of each of two side by side).
template <class V>
PYRCLEAN_INLINE void transpose8(const V (&m)[kSide], V (&out)[kSide]) {
  typedef TransposeMasks<V> T;
  V a[kSide], b[kSide];
#pragma GCC unroll 4
  for (int i = 0; i < kSide; i += 2) {
    a[i] = __builtin_shuffle(m[i], m[i + 1], T::lo1);
    a[i + 1] = __builtin_shuffle(m[i], m[i + 1], T::hi1);
  }
#pragma GCC unroll 2
  for (int i = 0; i < kSide; i += 4)
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      b[i + 2 * k] = __builtin_shuffle(a[i + k], a[i + k + 2], T::lo2);
      b[i + 2 * k + 1] = __builtin_shuffle(a[i + k], a[i + k + 2], T::hi2);
    }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    out[i] = __builtin_shuffle(b[i], b[i + 4], T::lo3);
    out[i + 4] = __builtin_shuffle(b[i], b[i + 4], T::hi3);
  }
}

// The 2-D transform a x a^T of one 8 x 8 patch (V8) or of two side by side (V16), whose rows are
// x, into x. The product on the right is taken as (a (a x)^T)^T, so that both multiply from the
// left with the same terms in the same order as a row-by-row product would.
template <class V>
PYRCLEAN_INLINE void transform8(const V (&a)[kSide][kSide], V (&x)[kSide]) {
  V y[kSide];
  product8(a, x, y);
  transpose8(y, x);
  product8(a, x, y);
  transpose8(y, x);
}

// The 2-D transform t (forward: f x f^T) or its inverse (g c g^T) of `count` 8 x 8 patches of
// kLength floats each, from `in` to `out` (in itself when out == in; no other overlap).
__attribute__((target_clones("avx2", "default"))) void transform_patches_v8(const Transform8& t,
                                                                             const float* in,
                                                                             float* out,
                                                                             int count,
                                                                             bool forward) {
  const auto& a = forward ? t.f : t.g;
  for (int m = 0; m < count; ++m, in += kLength, out += kLength) {
    V8 x[kSide];
#pragma GCC unroll 8
    for (int r = 0; r < kSide; ++r) std::memcpy(&x[r], in + r * kSide, sizeof x[r]);
    transform8(a, x);
#pragma GCC unroll 8
    for (int r = 0; r < kSide; ++r) std::memcpy(out + r * kSide, &x[r], sizeof x[r]);
  }
}

// The same two patches at a time in 16 lanes (the same operations on each lane).
__attribute__((target("avx512f"))) void transform_patches_avx512(const Transform8& t,
                                                                 const float* in, float* out,
                                                                 int count, bool forward) {
  const auto& a = forward ? t.f16 : t.g16;
  for (; count >= 2; count -= 2, in += 2 * kLength, out += 2 * kLength) {
    V16 x[kSide];
#pragma GCC unroll 8
    for (int r = 0; r < kSide; ++r) {
      std::memcpy(&x[r], in + r * kSide, sizeof(V8));
      std::memcpy(reinterpret_cast<char*>(&x[r]) + sizeof(V8), in + kLength + r * kSide,
                  sizeof(V8));
    }
    transform8(a, x);
#pragma GCC unroll 8
    for (int r = 0; r < kSide; ++r) {
      std::memcpy(out + r * kSide, &x[r], sizeof(V8));
      std::memcpy(out + kLength + r * kSide, reinterpret_cast<const char*>(&x[r]) + sizeof(V8),
                  sizeof(V8));
    }
  }
  if (count == 1) transform_patches_v8(t, in, out, 1, forward);
}

void transform_patches(const Transform8& t, const float* in, float* out, int count,
                       bool forward) {
  static const auto run = widest_simd_target() == SimdTarget::avx512 ? transform_patches_avx512
                                                                      : transform_patches_v8;
  run(t, in, out, count, forward);
}

// s = (a + b) r and d = (a - b) r over the kLength floats of two patches, offset by offset (so s
// or d may be a or b).
PYRCLEAN_INLINE void haar_pair(const float* a, const float* b, float* s, float* d, float r) {
#pragma GCC unroll 8
  for (int i = 0; i < kLength; i += 8) {
    V8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    const V8 sum = (x + y) * r, difference = (x - y) * r;
    std::memcpy(s + i, &sum, sizeof sum);
    std::memcpy(d + i, &difference, sizeof difference);
  }
}

// The orthonormal Haar transform along a group of n patches (n a power of two), member m's
// coefficients at members[m], into out (n * kLength floats): each level takes the pairs (2j,
// 2j + 1) of the previous level's sums to (j, half + j). The differences go straight to their
// place in out, the sums to out or tmp (n / 2 * kLength floats), whichever the level does not
// read; a level that reads out takes its pairs from the last, so that no difference lands on a
// pair still to be read.
__attribute__((target_clones("avx2", "default"))) void haar_forward(const float* const* members,
                                                                     int n, float* out,
                                                                     float* tmp) {
  const float r = static_cast<float>(1.0 / std::sqrt(2.0));
  if (n == 1) std::memcpy(out, members[0], sizeof(float) * kLength);
  for (int j = 0; j < n / 2; ++j)
    haar_pair(members[2 * j], members[2 * j + 1], out + j * kLength, out + (n / 2 + j) * kLength,
              r);
  float* sums = out;
  for (int len = n / 2; len > 1; len /= 2) {
    const int half = len / 2;
    float* to = sums == out ? tmp : out;
    for (int j = half - 1; j >= 0; --j)
      haar_pair(sums + 2 * j * kLength, sums + (2 * j + 1) * kLength, to + j * kLength,
                out + (half + j) * kLength, r);
    sums = to;
  }
  if (sums != out) std::memcpy(out, sums, sizeof(float) * kLength);
}

// The inverse of haar_forward on the n patches of `coefficients`, which it overwrites: each level
// takes (j, half + j) to (2j, 2j + 1), the sums read from one of coefficients and tmp (n * kLength
// floats) and written to the other, the differences read from coefficients. Returns where the
// patches are (coefficients or tmp).
__attribute__((target_clones("avx2", "default"))) float* haar_inverse(float* coefficients, int n,
                                                                       float* tmp) {
  const float r = static_cast<float>(1.0 / std::sqrt(2.0));
  float* sums = coefficients;
  for (int len = 2; len <= n; len *= 2) {
    const int half = len / 2;
    float* to = sums == coefficients ? tmp : coefficients;
    for (int j = 0; j < half; ++j)
      haar_pair(sums + j * kLength, coefficients + (half + j) * kLength, to + 2 * j * kLength,
                to + (2 * j + 1) * kLength, r);
    sums = to;
  }
  return sums;
}

// Positions 0, step, 2 step, ... below last, and last.
std::vector<int> reference_positions(int last, int step) {
  std::vector<int> positions;
  for (int p = 0; p < last; p += step) positions.push_back(p);
  positions.push_back(last);
  return positions;
}

// Everything one pass needs, shared read-only by the strips.
struct Pass {
  const PlaneList& noisy;
  const PlaneList* pilot;  // nullptr: the hard-threshold pass
  const Plane& guide;
  float sigma;                  // the grouping's (the guide's channel's)
  std::array<float, 3> sigmas;  // each channel's
  const BlockMatchingParams& params;
  std::vector<float> window;
  const Transform8* transform;  // of each patch
};

// The weighted sums of the samples a strip's groups reach: rows [top, top + rows) of the
// image, per channel.
struct StripSums {
  int top = 0, rows = 0;
  std::vector<std::vector<float>> numerator, denominator;
};

// A strip's working storage.
class StripFilter {
 public:
  explicit StripFilter(const Pass& pass) : pass_(pass) {}

  // Filters the references of rows [firstRow, lastRow] (reference rows) at columns `cols`.
  StripSums run(int firstRow, int lastRow, const std::vector<int>& refRows,
                const std::vector<int>& refCols) {
    const int cols = static_cast<int>(pass_.guide.cols());
    const int r = pass_.params.radius;
    positionTop_ = std::max(0, refRows[firstRow] - r);
    positionBottom_ = std::min(static_cast<int>(pass_.guide.rows()) - kSide, refRows[lastRow] + r);
    positionCols_ = cols - kSide + 1;
    if (pass_.params.lambda2d > 0.0f) build_matching_vectors();
    const std::size_t positions =
        static_cast<std::size_t>(positionBottom_ - positionTop_ + 1) * positionCols_;
    slots_.assign(positions, -1);
    transforms_.reset(new float[positions * (pass_.pilot ? 2 : 1) * pass_.noisy.size() * kLength]);

    StripSums sums;
    sums.top = positionTop_;
    sums.rows = positionBottom_ + kSide - positionTop_;
    const std::size_t channels = pass_.noisy.size();
    sums.numerator.assign(channels, std::vector<float>(static_cast<std::size_t>(sums.rows) * cols));
    sums.denominator = sums.numerator;
    for (int ri = firstRow; ri <= lastRow; ++ri) {
      if (vectors_.empty()) row_distances(refRows[ri], refCols);
      for (std::size_t q = 0; q < refCols.size(); ++q)
        filter_group(refRows[ri], refCols[q], q, sums);
    }
    return sums;
  }

 private:
  // With the distance's prefilter: the grouping vector of every patch position of the strip,
  // the 2-D transform of the guide's patch with the coefficients below lambda2d * sigma (all but
  // the first) set to 0. Without it the distances are taken on the guide itself.
  void build_matching_vectors() {
    vectors_.resize(static_cast<std::size_t>(positionBottom_ - positionTop_ + 1) * positionCols_ *
                    kLength);
    const float threshold = pass_.params.lambda2d * pass_.sigma;
    float patch[kLength];
    for (int i = positionTop_; i <= positionBottom_; ++i)
      for (int j = 0; j < positionCols_; ++j) {
        float* v = vector_at(i, j);
        read_patch(pass_.guide, i, j, patch);
        transform_patches(*pass_.transform, patch, v, 1, true);
        for (int q = 1; q < kLength; ++q)
          if (std::fabs(v[q]) < threshold) v[q] = 0.0f;
      }
  }

  float* vector_at(int i, int j) {
    return vectors_.data() +
           (static_cast<std::size_t>(i - positionTop_) * positionCols_ + j) * kLength;
  }

  static void read_patch(const Plane& plane, int i, int j, float* out) {
#pragma GCC unroll 8
    for (int a = 0; a < kSide; ++a)
      std::memcpy(out + a * kSide, plane.row(i + a) + j, sizeof(float) * kSide);
  }

  // The distances of the references at row i, columns refCols, to every candidate of their
  // windows: rowTable_ holds, per reference, (2 radius + 1)^2 distances by offset (row-major).
  void row_distances(int i, const std::vector<int>& refCols) {
    const int r = pass_.params.radius, side = 2 * r + 1;
    const Plane& g = pass_.guide;
    const int width = static_cast<int>(g.cols());
    rowTable_.resize(refCols.size() * side * side + kTablePadding);
    column_.resize(g.cols());
    box_.resize(g.cols());
    // Per column offset dx, the references whose candidate column j + dx is a patch position
    // (refCols rise): [first[dx + r], last[dx + r]).
    first_.resize(side);
    last_.resize(side);
    for (int dx = -r; dx <= r; ++dx) {
      first_[dx + r] = std::lower_bound(refCols.begin(), refCols.end(), -dx) - refCols.begin();
      last_[dx + r] =
          std::lower_bound(refCols.begin(), refCols.end(), positionCols_ - dx) - refCols.begin();
    }
    const std::size_t pitch = static_cast<std::size_t>(side) * side;
    for (int y = std::max(positionTop_, i - r); y <= std::min(positionBottom_, i + r); ++y)
      for (int dx = -r; dx <= r; ++dx) {
        const int lo = std::max(0, -dx), hi = std::min(width, width - dx);
        box_distances(g.row(i), g.row(y) + dx, g.cols(), lo, hi, column_.data(), box_.data());
        float* to = rowTable_.data() + (y - i + r) * side + dx + r;
#pragma GCC unroll 4
        for (std::ptrdiff_t q = first_[dx + r]; q < last_[dx + r]; ++q)
          to[q * pitch] = box_[refCols[q]];
      }
  }

  // The group of the reference at (i, j), the index-th of its row: its members' positions, the
  // reference first, then the closest (ties in position order).
  void find_group(int i, int j, std::size_t index) {
    const BlockMatchingParams& p = pass_.params;
    const int i0 = std::max(positionTop_, i - p.radius);
    const int i1 = std::min(positionBottom_, i + p.radius);
    const int j0 = std::max(0, j - p.radius), j1 = std::min(positionCols_ - 1, j + p.radius);
    const int rows = i1 - i0 + 1, cols = j1 - j0 + 1;
    const float* dist;
    int pitch;
    if (vectors_.empty()) {
      const int side = 2 * p.radius + 1;
      pitch = side;
      dist = rowTable_.data() + (index * side + (i0 - i + p.radius)) * side + (j0 - j + p.radius);
    } else {
      distances_.resize(static_cast<std::size_t>(rows) * cols + kTablePadding);
      distances(vector_at(i, j), vector_at(i0, j0),
                static_cast<std::size_t>(positionCols_) * kLength, rows, cols, distances_.data());
      dist = distances_.data();
      pitch = cols;
    }
    // The closest group_max - 1 candidates below the limit, kept sorted by (distance, position);
    // positions arrive in increasing order, so an equal distance never displaces a kept one.
    // cutoff: the limit, or once the list is full the distance a candidate must beat.
    const float limit = p.tau * static_cast<float>(kLength);
    const std::size_t capacity = p.group_max - 1;
    // A new candidate goes in after the kept ones of equal distance (its position is larger),
    // found from the end of the list.
    float cutoff = limit;
    candidates_.resize(capacity + 1);
    std::size_t kept = 0;
    for (int a = 0; a < rows; ++a)
      for (int b = 0; (b = first_below(dist + a * pitch, b, cols, cutoff)) < cols; ++b) {
        const float d = dist[a * pitch + b];
        if (i0 + a == i && j0 + b == j) continue;
        if (kept == capacity) --kept;
        std::size_t q = kept++;
        for (; q > 0 && d < candidates_[q - 1].first; --q) candidates_[q] = candidates_[q - 1];
        candidates_[q] = {d, (i0 + a) * positionCols_ + j0 + b};
        if (kept == capacity) cutoff = candidates_[kept - 1].first;
      }
    std::size_t n = 1;
    while (2 * n <= kept + 1) n *= 2;
    members_.assign(1, {i, j});
    for (std::size_t m = 0; m + 1 < n; ++m)
      members_.push_back(
          {candidates_[m].second / positionCols_, candidates_[m].second % positionCols_});
  }

  // The 2-D transforms of the patches at position (i, j) of every noisy channel, then of every
  // pilot channel, kLength floats each: made when a group of the strip first takes the position
  // (about half of the members are taken again by a later group of the strip).
  const float* transforms_at(int i, int j) {
    int& slot = slots_[static_cast<std::size_t>(i - positionTop_) * positionCols_ + j];
    const std::size_t channels = pass_.noisy.size();
    const std::size_t per = (pass_.pilot ? 2 : 1) * channels * kLength;
    if (slot < 0) {
      slot = slotCount_++;
      float* out = transforms_.get() + static_cast<std::size_t>(slot) * per;
      for (std::size_t c = 0; c < channels; ++c) read_patch(pass_.noisy[c], i, j, out + c * kLength);
      for (std::size_t c = 0; pass_.pilot && c < channels; ++c)
        read_patch((*pass_.pilot)[c], i, j, out + (channels + c) * kLength);
      transform_patches(*pass_.transform, out, out, static_cast<int>(per / kLength), true);
    }
    return transforms_.get() + static_cast<std::size_t>(slot) * per;
  }

  // The 3-D transform of the group of channel c (of the pilot when ofPilot) into `out`
  // (members_.size() * kLength floats).
  void transform_group(std::size_t c, bool ofPilot, std::vector<float>& out) {
    const int n = static_cast<int>(members_.size());
    out.resize(static_cast<std::size_t>(n) * kLength);
    tmp_.resize(out.size());
    memberCoefficients_.resize(n);
    const std::size_t at = ((ofPilot ? pass_.noisy.size() : 0) + c) * kLength;
    for (int m = 0; m < n; ++m) memberCoefficients_[m] = memberTransforms_[m] + at;
    haar_forward(memberCoefficients_.data(), n, out.data(), tmp_.data());
  }

  // The group's weight after hard thresholding group_ (channel c) in place.
  double hard_threshold(std::size_t c) {
    const float sigma = pass_.sigmas[c];
    const int kept =
        threshold_coefficients(group_.data(), group_.size(), pass_.params.lambda3d * sigma);
    return 1.0 / (static_cast<double>(sigma) * sigma * std::max(kept, 1));
  }

  // The group's weight after the Wiener gains of the pilot's channel c on group_, in place.
  double wiener(std::size_t c) {
    transform_group(c, true, pilotGroup_);
    const float s2 = pass_.sigmas[c] * pass_.sigmas[c];
    const double gains = wiener_gains(group_.data(), pilotGroup_.data(), group_.size(), s2);
    return 1.0 / (static_cast<double>(s2) * gains + 1e-12);
  }

  void filter_group(int i, int j, std::size_t index, StripSums& sums) {
    find_group(i, j, index);
    const int n = static_cast<int>(members_.size());
    // Every member's transforms made (or found) first, their lines asked for at once.
    const std::size_t bytes =
        (pass_.pilot ? 2 : 1) * pass_.noisy.size() * kLength * sizeof(float);
    memberTransforms_.clear();
    for (const auto& [mi, mj] : members_) {
      memberTransforms_.push_back(transforms_at(mi, mj));
      const char* at = reinterpret_cast<const char*>(memberTransforms_.back());
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b);
    }
    const std::size_t cols = pass_.guide.cols();
    float weights[kLength];
    for (std::size_t c = 0; c < pass_.noisy.size(); ++c) {
      transform_group(c, false, group_);
      const double weight = pass_.pilot ? wiener(c) : hard_threshold(c);
      for (int q = 0; q < kLength; ++q) weights[q] = static_cast<float>(weight * pass_.window[q]);
      const float* patches = haar_inverse(group_.data(), n, tmp_.data());
      transform_patches(*pass_.transform, patches, tmp_.data(), n, false);
      float* num = sums.numerator[c].data();
      float* den = sums.denominator[c].data();
      for (int m = 0; m < n; ++m) {
        const std::size_t corner =
            static_cast<std::size_t>(members_[m].first - sums.top) * cols + members_[m].second;
        aggregate(weights, tmp_.data() + m * kLength, num + corner, den + corner, cols);
      }
    }
  }

  const Pass& pass_;
  int positionTop_ = 0, positionBottom_ = 0, positionCols_ = 0;
  std::vector<float> vectors_, distances_, rowTable_, column_, box_;
  std::vector<std::ptrdiff_t> first_, last_;
  std::vector<int> slots_;  // per patch position of the strip: its place in transforms_, or -1
  int slotCount_ = 0;
  // Room for every position's transforms, left uninitialised: only the slots taken are touched.
  std::unique_ptr<float[]> transforms_;
  std::vector<std::pair<float, int>> candidates_;
  std::vector<std::pair<int, int>> members_;
  std::vector<const float*> memberTransforms_;    // each member's transforms in transforms_
  std::vector<const float*> memberCoefficients_;  // a group's coefficients of one channel
  std::vector<float> group_, pilotGroup_, tmp_;
};

void check_planes(const PlaneList& planes, const Plane& guide, const char* what) {
  if (planes.empty() || guide.empty())
    throw std::invalid_argument(std::string(what) + ": no plane to filter");
  for (const Plane& p : planes)
    if (p.rows() != guide.rows() || p.cols() != guide.cols())
      throw std::invalid_argument(std::string(what) + ": planes of differing shapes");
}

PlaneList run_pass(const Pass& pass, int threads) {
  const Plane& guide = pass.guide;
  if (static_cast<int>(guide.rows()) < kSide || static_cast<int>(guide.cols()) < kSide)
    return pass.pilot ? *pass.pilot : pass.noisy;
  const std::vector<int> refRows = reference_positions(static_cast<int>(guide.rows()) - kSide,
                                                       pass.params.step);
  const std::vector<int> refCols = reference_positions(static_cast<int>(guide.cols()) - kSide,
                                                       pass.params.step);
  const int strips =
      (static_cast<int>(refRows.size()) + kReferenceRowsPerStrip - 1) / kReferenceRowsPerStrip;
  const std::size_t cols = guide.cols(), channels = pass.noisy.size();
  std::vector<std::vector<float>> numerator(channels, std::vector<float>(guide.size()));
  std::vector<std::vector<float>> denominator = numerator;
  std::vector<std::unique_ptr<StripSums>> done(strips);
  run_tasks(
      strips, threads > 0 ? threads : omp_get_max_threads(),
      [&](int s) {
        StripFilter filter(pass);
        const int first = s * kReferenceRowsPerStrip;
        const int last =
            std::min(first + kReferenceRowsPerStrip, static_cast<int>(refRows.size())) - 1;
        done[s] = std::make_unique<StripSums>(filter.run(first, last, refRows, refCols));
      },
      [&](int s) {
        const StripSums& sums = *done[s];
        const std::size_t offset = static_cast<std::size_t>(sums.top) * cols;
        const std::size_t count = static_cast<std::size_t>(sums.rows) * cols;
        for (std::size_t c = 0; c < channels; ++c)
          for (std::size_t q = 0; q < count; ++q) {
            numerator[c][offset + q] += sums.numerator[c][q];
            denominator[c][offset + q] += sums.denominator[c][q];
          }
        done[s].reset();
      });
  PlaneList out(channels, Plane(guide.rows(), guide.cols()));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t q = 0; q < guide.size(); ++q)
      out[c].data()[q] = numerator[c][q] / denominator[c][q];
  return out;
}

std::array<float, 3> channel_sigmas(float sigma, const std::array<float, 3>& factors) {
  return {sigma * factors[0], sigma * factors[1], sigma * factors[2]};
}

// Refuses a channel factor that is not finite and positive.
void check_factors(const char* what, const std::array<float, 3>& factors) {
  for (const float f : factors)
    if (!std::isfinite(f) || !(f > 0.0f))
      throw std::invalid_argument(std::string(what) + ": channel factors must be finite and > 0");
}

void check_planes(const PlaneList& planes, const Plane& guide, const char* what,
                  const std::array<float, 3>& factors) {
  check_planes(planes, guide, what);
  if (planes.size() > factors.size())
    throw std::invalid_argument(std::string(what) + ": more than three channels");
  check_factors(what, factors);
}

}  // namespace

PlaneList hard_threshold_pass(const PlaneList& noisy, const Plane& guide, float sigma,
                              const BlockMatchingParams& params, int threads,
                              const std::array<float, 3>& factors) {
  check_planes(noisy, guide, "hard_threshold_pass", factors);
  return run_pass(Pass{noisy, nullptr, guide, sigma, channel_sigmas(sigma, factors), params,
                       kaiser_window(params.kaiser_beta), &kBior},
                  threads);
}

PlaneList wiener_pass(const PlaneList& noisy, const PlaneList& pilot, const Plane& guide,
                      float sigma, const BlockMatchingParams& params, int threads,
                      const std::array<float, 3>& factors) {
  check_planes(noisy, guide, "wiener_pass", factors);
  check_planes(pilot, guide, "wiener_pass");
  if (pilot.size() != noisy.size())
    throw std::invalid_argument("wiener_pass: the pilot has another number of channels");
  return run_pass(Pass{noisy, &pilot, guide, sigma, channel_sigmas(sigma, factors), params,
                       kaiser_window(params.kaiser_beta), &kDct},
                  threads);
}

namespace {

// Both passes on the channels of an image (grey, or RGB filtered in the opponent space), in place;
// channel c of the filter's space at sigma * factors[c], grouped on channel 0.
void filter_image(PlaneList& channels, float sigma, int threads,
                  const std::array<float, 3>& factors) {
  const int cols = static_cast<int>(channels[0].cols());
  const int rows = static_cast<int>(channels[0].rows());
  const bool colour = channels.size() == 3;
  const float base = sigma * factors[0];
  const std::array<float, 3> relative = {1.0f, factors[1] / factors[0], factors[2] / factors[0]};
  BlockMatchingParams hard = hard_threshold_params(base), wiener = wiener_params(base);
  if (colour) {
    // The distance limits bound how far apart two patches of a grey image may be; the opponent
    // luminance is sqrt(3) times the mean of R, G and B, so its squared distances between the
    // same patches are three times as large, and so are the limits.
    ColorTransform(channels, cols, rows, ColorDirection::to_opponent);
    hard.tau *= 3.0f;
    wiener.tau *= 3.0f;
  }
  const PlaneList first =
      hard_threshold_pass(channels, channels[0], base, hard, threads, relative);
  channels = wiener_pass(channels, first, first[0], base, wiener, threads, relative);
  if (colour) ColorTransform(channels, cols, rows, ColorDirection::to_rgb);
}

void check_image(const char* caller, std::size_t nc, float sigma,
                 const std::array<float, 3>& factors) {
  if (nc != 1 && nc != 3)
    throw std::invalid_argument(std::string(caller) + ": an image of 1 or 3 channels is needed");
  if (!std::isfinite(sigma) || sigma < 0.0f)
    throw std::invalid_argument(std::string(caller) + ": sigma must be finite and >= 0");
  check_factors(caller, factors);
}

}  // namespace

void block_matching_denoise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                            float sigma, int threads, const std::array<float, 3>& factors) {
  check_image("block_matching_denoise", nc, sigma, factors);
  if (nx == 0 || ny == 0) throw std::invalid_argument("block_matching_denoise: an empty image");
  if (sigma == 0.0f) return;
  PlaneList channels(nc, Plane(ny, nx));
  for (std::size_t c = 0; c < nc; ++c)
    std::memcpy(channels[c].data(), samples + c * nx * ny, sizeof(float) * nx * ny);
  filter_image(channels, sigma, threads, factors);
  for (std::size_t c = 0; c < nc; ++c)
    std::memcpy(samples + c * nx * ny, channels[c].data(), sizeof(float) * nx * ny);
}

void block_matching_denoise_tiled(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                                  float sigma, int threads, std::size_t core, std::size_t margin,
                                  const std::array<float, 3>& factors) {
  check_image("block_matching_denoise_tiled", nc, sigma, factors);
  const TileGrid grid = tile_grid(nx, ny, core, margin);
  if (sigma == 0.0f) return;
  const std::size_t plane = nx * ny;
  const std::vector<float> noisy(samples, samples + plane * nc);
  std::fill(samples, samples + plane * nc, 0.0f);
  const int tiles = static_cast<int>(grid.tiles());
  std::vector<PlaneList> done(tiles);
  // Each tile is the part of its window inside the image: a mirrored extension would hand the
  // block matching mirror copies of the border's own noise to group with.
  const auto spans = [&](int t) {
    return std::make_pair(tile_reads(grid.x, t % grid.x.count),
                          tile_reads(grid.y, t / grid.x.count));
  };
  run_tasks(
      tiles, threads > 0 ? threads : omp_get_max_threads(),
      [&](int t) {
        const auto [xs, ys] = spans(t);
        const std::size_t w = xs.end - xs.begin, h = ys.end - ys.begin;
        PlaneList channels(nc, Plane(h, w));
        for (std::size_t c = 0; c < nc; ++c)
          for (std::size_t y = 0; y < h; ++y)
            std::memcpy(channels[c].row(y),
                        noisy.data() + c * plane + (ys.begin + y) * nx + xs.begin,
                        sizeof(float) * w);
        filter_image(channels, sigma, 1, factors);
        done[t] = std::move(channels);
      },
      [&](int t) {
        const auto [xs, ys] = spans(t);
        const std::size_t column = t % grid.x.count, row = t / grid.x.count;
        for (std::size_t c = 0; c < nc; ++c)
          for (std::ptrdiff_t y = ys.begin; y < ys.end; ++y) {
            const float wy = tile_weight(grid.y, row, y);
            const float* in = done[t][c].row(y - ys.begin);
            float* out = samples + c * plane + y * nx;
            for (std::ptrdiff_t x = xs.begin; x < xs.end; ++x)
              out[x] += tile_weight(grid.x, column, x) * wy * in[x - xs.begin];
          }
        done[t].clear();
      });
}

}  // namespace pyrclean
