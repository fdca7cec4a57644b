// The per-position kernel of the subband estimator, written once on GCC vector types and compiled
// three times (AVX-512, AVX2, plain x86-64) with the lane count of each unit; every lane runs the
// same IEEE operations in the same order on every path.
#include "denoise/gsm_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace pyrclean {

// The vector helpers are internal and always inlined, so no vector ever crosses a call boundary
// whose ABI could differ between the paths.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr int kMaxN = kMaxNeighbourhood;

// Vectors of W double lanes (SimdLanes): W positions side by side. Each path takes the width of
// its unit (8 doubles for AVX-512, 4 for AVX2, 2 for SSE2), so no D vector is split over
// registers; the float projection runs on 2W lanes (F2), the unit's full width in floats, and is
// widened to 2W doubles (D2, two registers) before it is split into halves. A lane's arithmetic
// does not depend on W.

// exp(x) for x <= 0 on 2W float lanes, for the posterior weights: x = n*ln2 + r with
// |r| <= ln2/2 (n*ln2 taken off in two parts, the first exact in float), exp(r) by its Taylor
// polynomial of degree 7, times 2^n built in the exponent bits. The truncation error relative to
// exp(r) is at most e^|r| |r|^8 / 8! <= 7.3e-9; with the rounding of the float evaluation the
// result is within 3e-7 relative. Below -87 (where 2^n would leave the normal range) the result
// is 0; NaN gives NaN.
template <int W>
PYRCLEAN_INLINE typename SimdLanes<W>::F2 exp_nonpositive_float(typename SimdLanes<W>::F2 x) {
  typedef typename SimdLanes<W>::F2 F2;
  typedef std::uint32_t U2 __attribute__((vector_size(2 * W * sizeof(std::uint32_t))));
  const float shift = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const F2 t = x * 1.44269504f + shift;
  const F2 n = t - shift;
  const F2 r = (x - n * 0.693145751953125f) - n * 1.42860677e-6f;
  F2 e = F2{} + 1.0f / 5040.0f;
  e = e * r + 1.0f / 720.0f;
  e = e * r + 1.0f / 120.0f;
  e = e * r + 1.0f / 24.0f;
  e = e * r + 1.0f / 6.0f;
  e = e * r + 0.5f;
  e = e * r + 1.0f;
  e = e * r + 1.0f;
  // The low bits of t hold n in two's complement; shifted into the exponent field and biased,
  // they are 2^n for -126 <= n <= 0.
  const U2 bits = (__builtin_bit_cast(U2, t) << 23) + (static_cast<std::uint32_t>(127) << 23);
  const F2 value = e * __builtin_bit_cast(F2, bits);
  return x < -87.0f ? F2{} : value;
}

// The band's tables with every entry repeated across the lanes, so that the loops below read
// each as one vector instead of broadcasting it per block: built once per run of positions.
// map's tables are doubles on W lanes (the posterior falls back to map where its weights are
// undefined, so they are always built); the posterior's, rounded to float on 2W lanes, are built
// for the posterior rules only.
template <int W, int NC>
struct LaneTables {
  static constexpr int kN = NC > 0 ? NC : kMaxN;
  typename SimdLanes<W>::F2 SQinv[kN * kN];
  typename SimdLanes<W>::D inverse[kNumZ * kN], logNorm[kNumZ];
  typename SimdLanes<W>::F2 inverseFloat[kNumZ * kN], logNormFloat[kNumZ];
  typename SimdLanes<W>::F2 gain[kNumZ * kN], mf[kN];
  PYRCLEAN_INLINE LaneTables(const GsmKernelTables& tb, PositionRule rule) {
    typedef typename SimdLanes<W>::D D;
    typedef typename SimdLanes<W>::F2 F2;
    const int n = tb.N;
    for (int i = 0; i < n * n; ++i) SQinv[i] = F2{} + tb.SQinv[i];
    for (int i = 0; i < kNumZ * n; ++i) inverse[i] = D{} + tb.inverse[i];
    for (int t = 0; t < kNumZ; ++t) logNorm[t] = D{} + tb.logNorm[t];
    if (rule == PositionRule::map) return;
    for (int i = 0; i < kNumZ * n; ++i) {
      inverseFloat[i] = F2{} + static_cast<float>(tb.inverse[i]);
      gain[i] = F2{} + static_cast<float>(tb.gain[i]);
    }
    for (int k = 0; k < n; ++k) mf[k] = F2{} + static_cast<float>(tb.m[k]);
    for (int t = 0; t < kNumZ; ++t) logNormFloat[t] = F2{} + static_cast<float>(tb.logNorm[t]);
  }
};

// sum_k v[k]*row[k] for k < n, added from 0 in k order: one row of a band table against a
// vector per k, on lanes of doubles or of floats.
template <typename V>
PYRCLEAN_INLINE V row_product(const V* v, const V* row, int n) {
  V sum{};
  #pragma GCC unroll 16
  for (int k = 0; k < n; ++k) sum += v[k] * row[k];
  return sum;
}

// v = SQinv y for a block of 2W positions (element l of lane q at y[offsets[l] + q]), the float
// sums on the unit's full width. NC is the neighbourhood size when known at compile time (the
// loops over it then unroll), 0 otherwise.
template <int W, int NC>
PYRCLEAN_INLINE void project(const GsmKernelTables& tb, const LaneTables<W, NC>& lt,
                             const float* y, const std::ptrdiff_t* offsets,
                             typename SimdLanes<W>::F2* v) {
  typedef typename SimdLanes<W>::F2 F2;
  const int N = NC > 0 ? NC : tb.N;
  F2 yl[NC > 0 ? NC : kMaxN];
  #pragma GCC unroll 16
  for (int l = 0; l < N; ++l) std::memcpy(&yl[l], y + offsets[l], sizeof(F2));
  #pragma GCC unroll 16
  for (int k = 0; k < N; ++k) {
    F2 sum = F2{};
    const F2* row = &lt.SQinv[k * N];
    #pragma GCC unroll 16
    for (int l = 0; l < N; ++l) sum += row[l] * yl[l];
    v[k] = sum;
  }
}

// The log-likelihoods of a vector of positions (lanes) from their projections v and a band's
// tables in the lanes' type (doubles for map, floats for the posterior), their largest and the
// first index of it.
template <typename V, int NC>
struct Likelihoods {
  typedef decltype(V{} > V{}) Index;  // integer lanes of the width of V's
  V logs[kNumZ], top;
  Index best;

  PYRCLEAN_INLINE Likelihoods(int N, const V* v, const V* inverse, const V* logNorm) {
    V square[NC > 0 ? NC : kMaxN];
    // Cleared on the generic-N path only, where the compiler cannot see that the first N entries
    // are all that is read.
    if (NC == 0)
      for (int k = 0; k < kMaxN; ++k) square[k] = V{};
    #pragma GCC unroll 16
    for (int k = 0; k < N; ++k) square[k] = (-0.5f * v[k]) * v[k];
    #pragma GCC unroll 13
    for (int t = 0; t < kNumZ; ++t)
      logs[t] = row_product<V>(square, &inverse[t * N], N) + logNorm[t];
    top = logs[0];
    best = Index{};
    #pragma GCC unroll 13
    for (int t = 1; t < kNumZ; ++t) {
      const Index larger = logs[t] > top;
      top = larger ? logs[t] : top;
      best = larger ? Index{} + t : best;
    }
  }
};

// map on a block of 2W positions from their float projections, in double on each half of the
// block: the most probable z of every lane and the conditional mean at it, rounded to float.
template <int W, int NC>
PYRCLEAN_INLINE void map_block(const GsmKernelTables& tb, const LaneTables<W, NC>& lt,
                               const typename SimdLanes<W>::F2* v, float* estimates,
                               unsigned char* selected) {
  typedef typename SimdLanes<W>::D D;
  const int N = NC > 0 ? NC : tb.N;
  D half[2][NC > 0 ? NC : kMaxN];
  #pragma GCC unroll 16
  for (int k = 0; k < N; ++k) {
    // Widened whole, then split: the compiler converts that in one instruction per half.
    const typename SimdLanes<W>::D2 wide = __builtin_convertvector(v[k], typename SimdLanes<W>::D2);
    D parts[2];
    std::memcpy(parts, &wide, sizeof parts);
    half[0][k] = parts[0];
    half[1][k] = parts[1];
  }
  const Likelihoods<D, NC> l[2] = {{N, half[0], lt.inverse, lt.logNorm},
                                   {N, half[1], lt.inverse, lt.logNorm}};
  for (int q = 0; q < 2 * W; ++q) {
    const int h = q / W, lane = q % W;
    const double* gain = &tb.gain[static_cast<size_t>(l[h].best[lane]) * N];
    double sum = 0.0;
    #pragma GCC unroll 16
    for (int k = 0; k < N; ++k) sum += (tb.m[k] * half[h][k][lane]) * gain[k];
    estimates[q] = static_cast<float>(sum);
    selected[q] = static_cast<unsigned char>(l[h].best[lane]);
  }
}

// One block of 2W positions, element l of lane q at y[offsets[l] + q]; the first `lanes` results
// are written. map in double on each half of the block (map_block); the posterior in float on
// all 2W lanes at once: the log-likelihoods and the most probable z, the conditional means, the
// weights and the weighted mean.
template <int W, int NC>
PYRCLEAN_INLINE void estimate_block(const GsmKernelTables& tb, const LaneTables<W, NC>& lt,
                                    const float* y, const std::ptrdiff_t* offsets,
                                    PositionRule rule,
                                    float* estimates, unsigned char* selected, int lanes) {
  typedef typename SimdLanes<W>::F2 F2;
  const int N = NC > 0 ? NC : tb.N;
  F2 v[NC > 0 ? NC : kMaxN];
  project<W, NC>(tb, lt, y, offsets, v);
  float estimate[2 * W];
  unsigned char pick[2 * W];
  if (rule == PositionRule::map) {
    map_block<W, NC>(tb, lt, v, estimate, pick);
    std::memcpy(estimates, estimate, lanes * sizeof(float));
    std::memcpy(selected, pick, lanes);
    return;
  }
  const Likelihoods<F2, NC> l(N, v, lt.inverseFloat, lt.logNormFloat);
  // The conditional means first, while the coefficients fill the registers, then the weights
  // exp(l_t - l_t*).
  F2 coefficient[NC > 0 ? NC : kMaxN];
  if (NC == 0)
    for (int k = 0; k < kMaxN; ++k) coefficient[k] = F2{};
  #pragma GCC unroll 16
  for (int k = 0; k < N; ++k) coefficient[k] = lt.mf[k] * v[k];
  F2 mu[kNumZ];
  #pragma GCC unroll 13
  for (int t = 0; t < kNumZ; ++t) mu[t] = row_product<F2>(coefficient, &lt.gain[t * N], N);
  F2 total = F2{}, weighted = F2{};
  #pragma GCC unroll 13
  for (int t = 0; t < kNumZ; ++t) {
    const F2 e = exp_nonpositive_float<W>(l.logs[t] - l.top);
    total += e;
    weighted += e * mu[t];
  }
  const F2 mean = weighted / total;
  float sums[2 * W];
  std::memcpy(estimate, &mean, sizeof mean);
  std::memcpy(sums, &total, sizeof total);
  // The sum is finite and >= 1 unless a float log-likelihood is NaN or infinite (a NaN or
  // infinite input, or a square beyond the float range): such a lane takes map's result.
  bool undefined = false;
  for (int q = 0; q < 2 * W; ++q) {
    pick[q] = static_cast<unsigned char>(l.best[q]);
    undefined |= q < lanes && !(sums[q] < __builtin_inff());
  }
  if (undefined) {
    float mapEstimate[2 * W];
    unsigned char mapPick[2 * W];
    map_block<W, NC>(tb, lt, v, mapEstimate, mapPick);
    for (int q = 0; q < lanes; ++q)
      if (!(sums[q] < __builtin_inff())) {
        estimate[q] = mapEstimate[q];
        pick[q] = mapPick[q];
      }
  }
  std::memcpy(estimates, estimate, lanes * sizeof(float));
  std::memcpy(selected, pick, lanes);
}

template <int W, int NC>
PYRCLEAN_INLINE void estimate_run(const GsmKernelTables& tb, const float* y,
                                  const std::ptrdiff_t* offsets, int count, PositionRule rule,
                                  float* estimates, unsigned char* selected) {
  constexpr int B = 2 * W;
  const int N = tb.N;
  const LaneTables<W, NC> lt(tb, rule);
  int q0 = 0;
  for (; q0 + B <= count; q0 += B)
    estimate_block<W, NC>(tb, lt, y + q0, offsets, rule, estimates + q0, selected + q0, B);
  if (q0 == count) return;
  // The last partial block: the missing lanes repeat the last position and are dropped.
  float tail[kMaxN * B];
  std::ptrdiff_t tailOffsets[kMaxN];
  const int lanes = count - q0;
  for (int l = 0; l < N; ++l) {
    tailOffsets[l] = l * B;
    for (int q = 0; q < B; ++q) tail[l * B + q] = y[offsets[l] + q0 + (q < lanes ? q : lanes - 1)];
  }
  estimate_block<W, NC>(tb, lt, tail, tailOffsets, rule, estimates + q0, selected + q0, lanes);
}

// The neighbourhoods of the methods (3 x 3 with and without the parent) get unrolled code.
template <int W>
PYRCLEAN_INLINE void estimate_positions(const GsmKernelTables& tb, const float* y,
                                        const std::ptrdiff_t* offsets, int count,
                                        PositionRule rule, float* estimates,
                                        unsigned char* selected) {
  if (tb.N == 10)
    estimate_run<W, 10>(tb, y, offsets, count, rule, estimates, selected);
  else if (tb.N == 9)
    estimate_run<W, 9>(tb, y, offsets, count, rule, estimates, selected);
  else
    estimate_run<W, 0>(tb, y, offsets, count, rule, estimates, selected);
}

// Both vector versions start on a 64-byte boundary, so that where their loops fall in the
// instruction cache lines does not move with the code the linker places before them
// (docs/PERFORMANCE.md).
__attribute__((target("avx512f"), aligned(64)))
void positions_avx512(const GsmKernelTables& tb, const float* y, const std::ptrdiff_t* offsets,
                      int count, PositionRule rule, float* estimates, unsigned char* selected) {
  estimate_positions<8>(tb, y, offsets, count, rule, estimates, selected);
}

__attribute__((target("avx2"), aligned(64)))
void positions_avx2(const GsmKernelTables& tb, const float* y, const std::ptrdiff_t* offsets,
                    int count, PositionRule rule, float* estimates, unsigned char* selected) {
  estimate_positions<4>(tb, y, offsets, count, rule, estimates, selected);
}

void positions_baseline(const GsmKernelTables& tb, const float* y, const std::ptrdiff_t* offsets,
                        int count, PositionRule rule, float* estimates, unsigned char* selected) {
  estimate_positions<2>(tb, y, offsets, count, rule, estimates, selected);
}

}  // namespace

GsmKernelTables gsm_kernel_tables(const float* z, const std::vector<float>& lambda,
                                  const std::vector<float>& SQinv, const std::vector<float>& m) {
  const int N = static_cast<int>(lambda.size());
  if (N < 1 || N > kMaxN) throw std::invalid_argument("gsm_kernel_tables: N is not 1 .. 16");
  GsmKernelTables tb;
  tb.N = N;
  tb.SQinv = SQinv;
  tb.m.assign(m.begin(), m.end());
  tb.inverse.resize(static_cast<size_t>(kNumZ) * N);
  tb.gain.resize(static_cast<size_t>(kNumZ) * N);
  tb.logNorm.resize(kNumZ);
  for (int t = 0; t < kNumZ; ++t) {
    double logSum = 0.0;
    for (int k = 0; k < N; ++k) {
      const double a = static_cast<double>(z[t]) * lambda[k];
      tb.inverse[static_cast<size_t>(t) * N + k] = 1.0 / (1.0 + a);
      tb.gain[static_cast<size_t>(t) * N + k] = a / (1.0 + a);
      logSum += std::log1p(a);
    }
    tb.logNorm[t] = -0.5 * logSum;
  }
  return tb;
}

void gsm_estimate_positions(const GsmKernelTables& tables, const float* y,
                            const std::ptrdiff_t* offsets, int count, PositionRule rule,
                            float* estimates, unsigned char* selected, SimdTarget target) {
  switch (target) {
    case SimdTarget::avx512:
      positions_avx512(tables, y, offsets, count, rule, estimates, selected);
      return;
    case SimdTarget::avx2:
      positions_avx2(tables, y, offsets, count, rule, estimates, selected);
      return;
    case SimdTarget::baseline:
      positions_baseline(tables, y, offsets, count, rule, estimates, selected);
      return;
  }
}

void gsm_estimate_positions(const GsmKernelTables& tables, const float* y,
                            const std::ptrdiff_t* offsets, int count, PositionRule rule,
                            float* estimates, unsigned char* selected) {
  gsm_estimate_positions(tables, y, offsets, count, rule, estimates, selected,
                         widest_simd_target());
}

void gsm_estimate_positions(const GsmKernelTables& tables, const float* y, int count, int stride,
                            PositionRule rule, float* estimates, unsigned char* selected,
                            SimdTarget target) {
  std::ptrdiff_t offsets[kMaxN];
  for (int l = 0; l < tables.N; ++l) offsets[l] = static_cast<std::ptrdiff_t>(l) * stride;
  gsm_estimate_positions(tables, y, offsets, count, rule, estimates, selected, target);
}

void gsm_estimate_positions(const GsmKernelTables& tables, const float* y, int count, int stride,
                            PositionRule rule, float* estimates, unsigned char* selected) {
  gsm_estimate_positions(tables, y, count, stride, rule, estimates, selected, widest_simd_target());
}

}  // namespace pyrclean
