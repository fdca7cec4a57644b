// The DCT-Wiener stage: every 8 x 8 block of the noisy plane is shrunk towards the pilot's DCT
// spectrum, and the blocks are averaged back with weights that favour blocks of little noise.
//
// How the work is arranged; every block still goes through the arithmetic of dct8x8_forward, the
// gains and dct8x8_inverse, operation for operation, so the arrangement leaves every bit as it is.
// A block's transforms, gains, weight and weighted samples are float (a block's coefficients are
// sums of 8 products of samples below 2^16, so float keeps them to 1e-7 of the block's size);
// the sums over the 64 blocks that cover a sample are double:
// - The forward 2-D transform takes the rows first, and the transform of a sample row's 8-wide
//   window is the same for the 8 blocks above each other that contain it: a strip transforms each
//   of its sample rows once, at every window position, and keeps the last 8 rows in a ring. A
//   block then costs its 8 column transforms.
// - 2W horizontally adjacent blocks are filtered at once, one per float lane (GCC vector types:
//   W = 8 on AVX-512, 4 on AVX2, 2 on plain x86-64, the unit's doubles, picked at run time). A lane runs the same
//   IEEE operations as a block alone: the build switches contraction off, so nothing is fused.
// - A block row's weighted samples are stored, then added into the sums sample by sample, the
//   blocks in ascending column order, each sample's terms in the order a block-by-block loop
//   gives them. Block positions past the last (lanes of the final group, edges of a row) hold
//   +0.0 terms; the sums start at +0.0 and so are never -0.0, and adding +0.0 changes nothing.
#include "denoise/dct_wiener.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plane/tasks.h"

namespace pyrclean {

// The vector helpers are internal and always inlined, so no vector crosses a call boundary whose
// ABI could differ between the instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr int kBlock = 8;
constexpr int kCoefficients = kBlock * kBlock;
// Block rows per strip. A strip spans kStripRows + kBlock - 1 sample rows, so strips two apart
// never share a row as long as kStripRows >= kBlock - 1.
constexpr int kStripRows = 8;
static_assert(kStripRows >= kBlock - 1, "strips of one pass must not overlap");

// d[k][n] = c_k cos(pi (2n + 1) k / 16), computed in double and stored as float.
struct DctBasis {
  float d[kBlock][kBlock];
  DctBasis() {
    const double pi = 3.141592653589793;
    for (int k = 0; k < kBlock; ++k)
      for (int n = 0; n < kBlock; ++n)
        d[k][n] = static_cast<float>((k == 0 ? std::sqrt(1.0 / kBlock) : std::sqrt(2.0 / kBlock)) *
                                     std::cos(pi * (2 * n + 1) * k / (2.0 * kBlock)));
  }
};

const DctBasis kBasis;

// The 8-point transforms below run on V = float (one block, the exported transforms) or on a
// vector of floats (one block per lane, the stage) with the same operations. Their loops are
// unrolled whole (-O2 alone leaves them as loops, which run slower: docs/PERFORMANCE.md).

// The 8-point DCT of x[0], x[step], ..., x[7 step] into y[0], y[ystep], ...: even-odd split, since
// basis row k is symmetric about the middle for even k and antisymmetric for odd k. With
// s_n = x_n + x_(7-n) and d_n = x_n - x_(7-n), n = 0..3: y_2j = sum_n d[2j][n] s_n and
// y_(2j+1) = sum_n d[2j+1][n] d_n, each sum from 0 in ascending n.
template <class V>
PYRCLEAN_INLINE void forward8(const V* x, int step, V* y, int ystep) {
  V sum[4], difference[4];
#pragma GCC unroll 4
  for (int n = 0; n < 4; ++n) {
    sum[n] = x[n * step] + x[(7 - n) * step];
    difference[n] = x[n * step] - x[(7 - n) * step];
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    V even = V{}, odd = V{};
#pragma GCC unroll 4
    for (int n = 0; n < 4; ++n) {
      even += kBasis.d[2 * j][n] * sum[n];
      odd += kBasis.d[2 * j + 1][n] * difference[n];
    }
    y[2 * j * ystep] = even;
    y[(2 * j + 1) * ystep] = odd;
  }
}

// Its inverse: with e_n = sum_j d[2j][n] y_2j and o_n = sum_j d[2j+1][n] y_(2j+1), n = 0..3 (each
// from 0 in ascending j), x_n = e_n + o_n and x_(7-n) = e_n - o_n.
template <class V>
PYRCLEAN_INLINE void inverse8(const V* y, int step, V* x, int xstep) {
#pragma GCC unroll 4
  for (int n = 0; n < 4; ++n) {
    V even = V{}, odd = V{};
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      even += kBasis.d[2 * j][n] * y[2 * j * step];
      odd += kBasis.d[2 * j + 1][n] * y[(2 * j + 1) * step];
    }
    x[n * xstep] = even + odd;
    x[(7 - n) * xstep] = even - odd;
  }
}

// The column half of the forward 2-D transform: rowsDone holds the row transforms of the block's
// 8 rows, [m * 8 + v].
template <class V>
PYRCLEAN_INLINE void forward_columns(const V* rowsDone, V* coefficients) {
  for (int v = 0; v < kBlock; ++v) forward8(rowsDone + v, kBlock, coefficients + v, kBlock);
}

// The inverse 2-D transform: columns first, then rows.
template <class V>
PYRCLEAN_INLINE void inverse_2d(const V* coefficients, V* block) {
  V columnsDone[kCoefficients];
  for (int v = 0; v < kBlock; ++v) inverse8(coefficients + v, kBlock, columnsDone + v, kBlock);
  for (int m = 0; m < kBlock; ++m) inverse8(columnsDone + m * kBlock, 1, block + m * kBlock, 1);
}

// Shrinks the noisy spectrum Y (64 coefficients, row-major) towards the pilot's P in place and
// returns the block's weight: the DC coefficient becomes the pilot's (gain P00/Y00, 1 where
// Y00 = 0), each AC coefficient is multiplied by P^2 / (P^2 + sigma2) (0 where the denominator is
// not positive), and the weight is 1 / (sigma2 * the sum of squared gains + 1e-12), the squares
// added DC first, then in row-major order.
template <class V>
PYRCLEAN_INLINE V shrink(V* Y, const V* P, float sigma2) {
  const V dcGain = Y[0] != V{} ? P[0] / Y[0] : V{} + 1.0f;
  V gainSquares = dcGain * dcGain;
  Y[0] = P[0];
  for (int k = 1; k < kCoefficients; ++k) {
    const V p2 = P[k] * P[k];
    const V denominator = p2 + sigma2;
    const V gain = denominator > V{} ? p2 / denominator : V{};
    gainSquares += gain * gain;
    Y[k] *= gain;
  }
  return 1.0f / (sigma2 * gainSquares + 1e-12f);
}

void require_plane(const char* what, const Plane& m, size_t rows, size_t cols) {
  if (m.rows() != rows || m.cols() != cols)
    throw std::invalid_argument(std::string("dct_wiener: ") + what + " must be a rectangular " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " plane");
}

// The sizes of one call's working storage when blocks are taken `lanes` at a time.
struct Layout {
  Layout(int rows_, int cols_, int lanes_)
      : rows(rows_), cols(cols_), lanes(lanes_), blockCols(cols_ - kBlock + 1),
        groups((blockCols + lanes_ - 1) / lanes_), span(groups * lanes_),
        stride(span + kBlock), termStride(stride + kBlock) {}
  int rows, cols, lanes;
  int blockCols;   // block positions of a row
  int groups;      // groups of `lanes` blocks that cover them
  int span;        // groups * lanes: block positions computed, the last ones past the plane
  int stride;      // samples of a row of the sums: cols rounded up to a whole number of lanes
  int termStride;  // entries of a row of weighted samples: block x at x + 7, +0.0 around
};

// The per-sample sums of one call, rows of layout.stride (the columns past cols stay 0).
struct Accumulators {
  explicit Accumulators(const Layout& g)
      : sum(static_cast<size_t>(g.rows) * g.stride, 0.0),
        weight(static_cast<size_t>(g.rows) * g.stride, 0.0) {}
  std::vector<double> sum, weight;
};

// One thread's working storage, for one strip after the other.
struct StripBuffers {
  explicit StripBuffers(const Layout& g)
      : noisyRow(g.span + kBlock, 0.0f), pilotRow(g.span + kBlock, 0.0f),
        noisyRings(static_cast<size_t>(g.span) * kCoefficients),
        pilotRings(static_cast<size_t>(g.span) * kCoefficients),
        terms(static_cast<size_t>(kCoefficients) * g.termStride, 0.0f),
        weights(g.termStride, 0.0f) {}
  // A sample row, +0.0 past the plane's columns.
  std::vector<float> noisyRow, pilotRow;
  // The row transforms of the last 8 sample rows at every block position: [group][row % 8][v]
  // [lane], so the 64 values a group of blocks reads lie together.
  std::vector<float> noisyRings, pilotRings;
  // The current block row's weighted samples, [(r * 8 + c) * termStride + x + 7] the sample (r, c)
  // of block x times its weight, and the weights, [x + 7].
  std::vector<float> terms, weights;
};

// What every strip of a call reads and where it adds.
struct Stage {
  const Plane& noisy;
  const Plane& pilot;
  float sigma2;
  Layout layout;
  Accumulators& acc;
};

// A vector of V from the elements at p, and back.
template <class V, class T>
PYRCLEAN_INLINE V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V, class T>
PYRCLEAN_INLINE void store(T* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Transforms sample row r of m at every block position into its slot of the rings.
template <int W>
PYRCLEAN_INLINE void transform_row(const Plane& m, int r, const Layout& g, float* row,
                                   float* rings) {
  typedef typename SimdLanes<W>::F2 F2;
  constexpr int L = 2 * W;
  std::memcpy(row, m.row(static_cast<size_t>(r)), static_cast<size_t>(g.cols) * sizeof(float));
  const int slot = r % kBlock;
  for (int q = 0; q < g.groups; ++q) {
    F2 window[kBlock], transformed[kBlock];
    for (int n = 0; n < kBlock; ++n) window[n] = load<F2>(row + q * L + n);
    forward8(window, 1, transformed, 1);
    float* out = rings + (static_cast<size_t>(q) * kBlock + slot) * kBlock * L;
    for (int v = 0; v < kBlock; ++v) store(out + v * L, transformed[v]);
  }
}

// The forward transform of the blocks of group q at block row y from the rings.
template <int W>
PYRCLEAN_INLINE void forward_group(const float* rings, int q, int y,
                                   typename SimdLanes<W>::F2* coefficients) {
  typedef typename SimdLanes<W>::F2 F2;
  constexpr int L = 2 * W;
  F2 rowsDone[kCoefficients];
  for (int m = 0; m < kBlock; ++m) {
    const float* in = rings + (static_cast<size_t>(q) * kBlock + (y + m) % kBlock) * kBlock * L;
    for (int v = 0; v < kBlock; ++v) rowsDone[m * kBlock + v] = load<F2>(in + v * L);
  }
  forward_columns(rowsDone, coefficients);
}

// Filters the blocks of group q at block row y into the weighted samples.
template <int W>
PYRCLEAN_INLINE void filter_group(const Stage& s, StripBuffers& b, int q, int y) {
  typedef typename SimdLanes<W>::F2 F2;
  F2 Y[kCoefficients], P[kCoefficients], samples[kCoefficients];
  forward_group<W>(b.noisyRings.data(), q, y, Y);
  forward_group<W>(b.pilotRings.data(), q, y, P);
  const F2 w = shrink(Y, P, s.sigma2);
  inverse_2d(Y, samples);
  const int at = q * 2 * W + kBlock - 1;
  for (int k = 0; k < kCoefficients; ++k)
    store(b.terms.data() + static_cast<size_t>(k) * s.layout.termStride + at, w * samples[k]);
  store(b.weights.data() + at, w);
}

// The floats at p as doubles, a vector at a time. A function of its own rather than a lambda:
// a lambda is no always_inline function, so without optimisation (-O0) it is called with the
// vectors passed outside the caller's instruction set, and crashes.
template <class D, class F>
PYRCLEAN_INLINE D widened(const float* p) {
  return __builtin_convertvector(load<F>(p), D);
}

// Adds the weighted samples of row r of the current block row y into the sums, W samples at a
// time: sample t takes block t - 7 first, block t last.
template <int W>
PYRCLEAN_INLINE void add_row(const Stage& s, const StripBuffers& b, int y, int r) {
  typedef typename SimdLanes<W>::D D;
  typedef typename SimdLanes<W>::F F;
  const Layout& g = s.layout;
  double* sum = s.acc.sum.data() + static_cast<size_t>(y + r) * g.stride;
  double* weight = s.acc.weight.data() + static_cast<size_t>(y + r) * g.stride;
  const float* terms = b.terms.data() + static_cast<size_t>(r) * kBlock * g.termStride;
  for (int t = 0; t < g.stride; t += W) {
    D total = load<D>(sum + t), weightTotal = load<D>(weight + t);
    for (int c = kBlock - 1; c >= 0; --c) {
      const int x = t - c + kBlock - 1;
      total += widened<D, F>(terms + static_cast<size_t>(c) * g.termStride + x);
      weightTotal += widened<D, F>(b.weights.data() + x);
    }
    store(sum + t, total);
    store(weight + t, weightTotal);
  }
}

// Filters the block rows [first, last) of one strip and adds them into the sums.
template <int W>
PYRCLEAN_INLINE void filter_strip(const Stage& s, StripBuffers& b, int first, int last) {
  const Layout& g = s.layout;
  for (int y = first; y < last; ++y) {
    for (int r = y == first ? y : y + kBlock - 1; r < y + kBlock; ++r) {
      transform_row<W>(s.noisy, r, g, b.noisyRow.data(), b.noisyRings.data());
      transform_row<W>(s.pilot, r, g, b.pilotRow.data(), b.pilotRings.data());
    }
    for (int q = 0; q < g.groups; ++q) filter_group<W>(s, b, q, y);
    // The lanes past the last block position hold no block.
    for (int x = g.blockCols; x < g.span; ++x) {
      for (int k = 0; k < kCoefficients; ++k)
        b.terms[static_cast<size_t>(k) * g.termStride + x + kBlock - 1] = 0.0f;
      b.weights[x + kBlock - 1] = 0.0f;
    }
    for (int r = 0; r < kBlock; ++r) add_row<W>(s, b, y, r);
  }
}

__attribute__((target("avx512f"))) void strip_avx512(const Stage& s, StripBuffers& b, int first,
                                                     int last) {
  filter_strip<8>(s, b, first, last);
}

__attribute__((target("avx2"))) void strip_avx2(const Stage& s, StripBuffers& b, int first,
                                                int last) {
  filter_strip<4>(s, b, first, last);
}

void strip_baseline(const Stage& s, StripBuffers& b, int first, int last) {
  filter_strip<2>(s, b, first, last);
}

}  // namespace

void dct8x8_forward(const float block[64], float coefficients[64]) {
  float rowsDone[kCoefficients];
  for (int m = 0; m < kBlock; ++m) forward8(block + m * kBlock, 1, rowsDone + m * kBlock, 1);
  forward_columns(rowsDone, coefficients);
}

void dct8x8_inverse(const float coefficients[64], float block[64]) {
  inverse_2d(coefficients, block);
}

// Blocks are added in a fixed order: strips of 8 block rows, blocks of a strip row by row, left to
// right; the even-numbered strips in a first pass, the odd-numbered ones in a second. A strip
// touches 15 sample rows and two strips of one pass never share a row, so each pass runs its
// strips in parallel on the shared accumulators without races, and the order in which every
// sample receives its terms does not depend on the thread count. Every thread's working storage
// is allocated before the passes; nothing inside them allocates.
void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads,
                SimdTarget target) {
  if (noisy.empty()) throw std::invalid_argument("dct_wiener: the noisy plane is empty");
  const size_t rows = noisy.rows(), cols = noisy.cols();
  require_plane("the noisy plane", noisy, rows, cols);
  require_plane("the pilot", pilot, rows, cols);
  if (rows < static_cast<size_t>(kBlock) || cols < static_cast<size_t>(kBlock)) {
    out = pilot;
    return;
  }

  // Blocks go as float lanes, twice as many as the unit's doubles; the sums are in double.
  const Layout layout(static_cast<int>(rows), static_cast<int>(cols), 2 * simd_doubles(target));
  const int blockRows = layout.rows - kBlock + 1;
  const int strips = (blockRows + kStripRows - 1) / kStripRows;
  const int team = std::min(threads > 0 ? threads : omp_get_max_threads(), (strips + 1) / 2);
  Accumulators acc(layout);
  std::vector<StripBuffers> buffers(static_cast<size_t>(team), StripBuffers(layout));
  const Stage stage{noisy, pilot, sigma * sigma, layout, acc};
  void (*const run_strip)(const Stage&, StripBuffers&, int, int) =
      target == SimdTarget::avx512 ? strip_avx512
      : target == SimdTarget::avx2 ? strip_avx2
                                   : strip_baseline;
  for (int pass = 0; pass < 2; ++pass)
    run_tasks_indexed((strips - pass + 1) / 2, team, [&](int k, int thread) {
      const int strip = pass + 2 * k;
      run_strip(stage, buffers[static_cast<size_t>(thread)], strip * kStripRows,
                std::min(blockRows, (strip + 1) * kStripRows));
    });

  Plane result(rows, cols);
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < cols; ++x) {
      const size_t at = y * static_cast<size_t>(layout.stride) + x;
      result(y, x) = static_cast<float>(acc.sum[at] / acc.weight[at]);
    }
  out = std::move(result);
}

void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads) {
  dct_wiener(noisy, pilot, sigma, out, threads, widest_simd_target());
}

}  // namespace pyrclean
