#include "pyramid/column_dft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "plane/simd.h"
#include "pyramid/fftw_memory.h"
#include "pyramid/transform_buffer.h"

namespace pyrclean {

namespace {

// Sixteen floats of a row, eight columns, in vectors of Vector (four, eight or sixteen floats):
// the p-point DFTs treat every column as a lane. Complex samples lie as (re, im) pairs.
constexpr std::size_t kBlockFloats = 16;

using Sse2Vector = SimdLanes<2>::F2;
using Avx2Vector = SimdLanes<4>::F2;
using Avx512Vector = SimdLanes<8>::F2;

// The constants of a vector width: the shuffle that swaps (re, im) pairs and (1, -1, 1, -1, ...).
template <class Vector>
struct Lanes;
template <>
struct Lanes<Sse2Vector> {
  using Index = int __attribute__((vector_size(16)));
  static constexpr Index kSwap = {1, 0, 3, 2};
  static constexpr Sse2Vector kAlternate = {1, -1, 1, -1};
};
template <>
struct Lanes<Avx2Vector> {
  using Index = int __attribute__((vector_size(32)));
  static constexpr Index kSwap = {1, 0, 3, 2, 5, 4, 7, 6};
  static constexpr Avx2Vector kAlternate = {1, -1, 1, -1, 1, -1, 1, -1};
};
template <>
struct Lanes<Avx512Vector> {
  using Index = int __attribute__((vector_size(64)));
  static constexpr Index kSwap = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
  static constexpr Avx512Vector kAlternate = {1, -1, 1, -1, 1, -1, 1, -1,
                                              1, -1, 1, -1, 1, -1, 1, -1};
};

template <class Vector>
struct Block {
  static constexpr std::size_t kWidth = sizeof(Vector) / sizeof(float);
  static constexpr std::size_t kVectors = kBlockFloats / kWidth;
  Vector v[kVectors];

  // The first `count` floats at from, the rest 0 (count <= kBlockFloats).
  PYRCLEAN_INLINE void load(const float* from, std::size_t count) {
    if (count == kBlockFloats) {
      std::memcpy(v, from, sizeof v);
    } else {
      std::memset(v, 0, sizeof v);
      std::memcpy(v, from, count * sizeof(float));
    }
  }
  PYRCLEAN_INLINE void store(float* to, std::size_t count) const {
    std::memcpy(to, v, (count == kBlockFloats ? kBlockFloats : count) * sizeof(float));
  }
  PYRCLEAN_INLINE void set_sum(const Block& a, const Block& b) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) v[q] = a.v[q] + b.v[q];
  }
  PYRCLEAN_INLINE void set_difference(const Block& a, const Block& b) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) v[q] = a.v[q] - b.v[q];
  }
  PYRCLEAN_INLINE void add(const Block& b) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) v[q] += b.v[q];
  }
  // this += b * f for a real f.
  PYRCLEAN_INLINE void add_product(const Block& b, float f) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) v[q] += b.v[q] * f;
  }
  // this = a + sign * i * b, sign 1 or -1: i * (re, im) = (-im, re).
  PYRCLEAN_INLINE void set_plus_i_times(const Block& a, const Block& b, float sign) {
    Vector factor;
    alternating(factor, -sign);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) {
      Vector swapped;
      swap_pairs(swapped, b.v[q]);
      v[q] = a.v[q] + swapped * factor;
    }
  }
  // Every complex sample times t = (re, im).
  PYRCLEAN_INLINE void rotate(const float* t) {
    Vector factor;
    alternating(factor, -t[1]);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kVectors; ++q) {
      Vector swapped;
      swap_pairs(swapped, v[q]);
      v[q] = v[q] * t[0] + swapped * factor;
    }
  }

 private:
  // a = (f, -f, f, -f, ...)
  PYRCLEAN_INLINE static void alternating(Vector& a, float f) { a = Lanes<Vector>::kAlternate * f; }
  // (a1, a0, a3, a2, ...) of a.
  PYRCLEAN_INLINE static void swap_pairs(Vector& to, const Vector& a) {
    to = __builtin_shuffle(a, Lanes<Vector>::kSwap);
  }
};

struct PrimeStage {
  std::size_t p, m, row;  // row: floats in a row of the array
  const float *cosines, *sines, *twiddles;
};

// Term n2 of output k1 + p * k2 is exp(sign 2 pi i n2 k1 / L) * Y(n2, k1), with Y(n2, k1) the
// p-point DFT of the rows j * m + n2, j < p. Pairing rows j and p - j, with s_j their sum and
// d_j their difference, Y(n2, k) = x_0 + sum_j s_j cos(2 pi jk / p) + i sum_j d_j sign sin(2 pi
// jk / p) for j from 1 to (p - 1) / 2, and Y(n2, p - k) is the same with the second sum negated.
// The sums run in that order of j for every lane, so each column's result is that of its own.
template <class Vector>
PYRCLEAN_INLINE void prime_stage(const PrimeStage& stage, const float* from, float* to) {
  using B = Block<Vector>;
  const std::size_t p = stage.p, m = stage.m, half = (p - 1) / 2, row = stage.row;
  B x[kMaxSplitPrime], sum[kMaxSplitPrime / 2], difference[kMaxSplitPrime / 2];
  for (std::size_t n2 = 0; n2 < m; ++n2) {
    const float* twiddle = stage.twiddles + 2 * n2 * p;
    for (std::size_t c = 0; c < row; c += kBlockFloats) {
      const std::size_t count = std::min(kBlockFloats, row - c);
      for (std::size_t j = 0; j < p; ++j) x[j].load(from + (j * m + n2) * row + c, count);
      B zero_frequency = x[0];
      for (std::size_t j = 1; j <= half; ++j) {
        sum[j - 1].set_sum(x[j], x[p - j]);
        difference[j - 1].set_difference(x[j], x[p - j]);
        zero_frequency.add(sum[j - 1]);
      }
      zero_frequency.store(to + n2 * row + c, count);
      for (std::size_t k = 1; k <= half; ++k) {
        const float* cosines = stage.cosines + (k - 1) * half;
        const float* sines = stage.sines + (k - 1) * half;
        B even = x[0], odd{};
        for (std::size_t j = 0; j < half; ++j) {
          even.add_product(sum[j], cosines[j]);
          odd.add_product(difference[j], sines[j]);
        }
        B plus, minus;
        plus.set_plus_i_times(even, odd, 1.0f);
        minus.set_plus_i_times(even, odd, -1.0f);
        plus.rotate(twiddle + 2 * k);
        minus.rotate(twiddle + 2 * (p - k));
        plus.store(to + (k * m + n2) * row + c, count);
        minus.store(to + ((p - k) * m + n2) * row + c, count);
      }
    }
  }
}

void prime_stage_baseline(const PrimeStage& stage, const float* from, float* to) {
  prime_stage<Sse2Vector>(stage, from, to);
}

__attribute__((target("avx2"))) void prime_stage_avx2(const PrimeStage& stage, const float* from,
                                                       float* to) {
  prime_stage<Avx2Vector>(stage, from, to);
}

__attribute__((target("avx512f"))) void prime_stage_avx512(const PrimeStage& stage,
                                                           const float* from, float* to) {
  prime_stage<Avx512Vector>(stage, from, to);
}

// exp(sign * 2 pi i * k / n) as (re, im), from k reduced modulo n, in double.
void unit_root(float* to, std::size_t k, std::size_t n, int sign) {
  const double angle = 2.0 * M_PI * static_cast<double>(k % n) / static_cast<double>(n);
  to[0] = static_cast<float>(std::cos(angle));
  to[1] = static_cast<float>(sign * std::sin(angle));
}

}  // namespace

std::size_t split_prime(std::size_t length) {
  std::size_t largest = 0, rest = length;
  for (std::size_t f = 2; f * f <= rest; ++f)
    while (rest % f == 0) {
      largest = f;
      rest /= f;
    }
  if (rest > 1) largest = rest;
  return largest >= 17 && largest <= kMaxSplitPrime ? largest : 0;
}

ColumnDft::ColumnDft(std::size_t length, std::size_t width, int sign, SimdTarget target)
    : length_(length), width_(width), prime_(split_prime(length)), target_(target) {
  rest_ = prime_ == 0 ? length : length / prime_;
  const int w = static_cast<int>(width);
  const Spectrum from(length * width), to(length * width);
  if (prime_ == 0) {
    const int n = static_cast<int>(length);
    plan_ = fftwf_plan_many_dft(1, &n, w, to.get(), nullptr, w, 1, to.get(), nullptr, w, 1, sign,
                                FFTW_ESTIMATE);
  } else {
    const std::size_t half = (prime_ - 1) / 2;
    cos_.resize(half * half);
    sin_.resize(half * half);
    for (std::size_t k = 1; k <= half; ++k)
      for (std::size_t j = 1; j <= half; ++j) {
        float root[2];
        unit_root(root, j * k, prime_, sign);
        cos_[(k - 1) * half + j - 1] = root[0];
        sin_[(k - 1) * half + j - 1] = root[1];
      }
    twiddles_.resize(2 * rest_ * prime_);
    for (std::size_t n2 = 0; n2 < rest_; ++n2)
      for (std::size_t k = 0; k < prime_; ++k)
        unit_root(&twiddles_[2 * (n2 * prime_ + k)], n2 * k, length, sign);
    if (rest_ > 1) {
      // The m-point DFTs: row k1 * m + n2 of the p-point stage's output holds term n2 of the
      // DFT whose results are rows k1 + p * k2, for every k1 and every column.
      const int p = static_cast<int>(prime_), m = static_cast<int>(rest_);
      const fftwf_iodim dft = {m, w, p * w};
      const fftwf_iodim loops[2] = {{p, m * w, w}, {w, 1, 1}};
      plan_ = fftwf_plan_guru_dft(1, &dft, 2, loops, from.get(), to.get(), sign, FFTW_ESTIMATE);
    }
  }
  if ((prime_ == 0 || rest_ > 1) && plan_ == nullptr) throw std::bad_alloc();
}

ColumnDft::~ColumnDft() {
  if (plan_ != nullptr) fftwf_destroy_plan(plan_);
}

std::size_t ColumnDft::scratch_samples() const { return prime_ != 0 ? length_ * width_ : 0; }

void ColumnDft::execute(fftwf_complex* data, fftwf_complex* scratch) const {
  const FftwAllocationCheck check;
  if (prime_ == 0) {
    fftwf_execute_dft(plan_, data, data);
  } else {
    const PrimeStage stage{prime_, rest_, 2 * width_, cos_.data(), sin_.data(), twiddles_.data()};
    void (*const run)(const PrimeStage&, const float*, float*) =
        target_ == SimdTarget::avx512 ? prime_stage_avx512
        : target_ == SimdTarget::avx2 ? prime_stage_avx2
                                      : prime_stage_baseline;
    run(stage, reinterpret_cast<const float*>(data), reinterpret_cast<float*>(scratch));
    if (rest_ > 1)
      fftwf_execute_dft(plan_, scratch, data);
    else
      std::memcpy(data, scratch, length_ * width_ * sizeof(fftwf_complex));
  }
  check.raise_if_failed();
}

}  // namespace pyrclean
