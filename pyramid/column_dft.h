// column_dft.h - complex DFTs down the columns of a row-major array, with the prime factor that
// FFTW is slow at taken apart.
//
// FFTW has straight-line code for the factors 2-16, 20, 25, 32 and 64; for a prime factor from 17
// on its plans fall back on the quadratic formula or on Rader's and Bluestein's algorithms, one
// short transform at a time: on a 544 x 544 plane (544 = 32 * 17, the size of a 512 x 512 image
// with its mirrored margin) that was a fifth of a whole run. A length L = p * m
// with such a prime p is split once, by decimation in time: the p-point DFTs run on whole rows,
// every column a vector lane, with the twiddle factors applied as they are stored, and FFTW does
// the m-point DFTs that follow. Every other length goes to FFTW whole. Both forms compute the
// same DFT; their rounding differs (float, errors of the order of 1e-7 of the largest sample).
// The instruction set (plane/simd.h) changes nothing in the result: every lane does the
// operations of its column in the same order.
// Throws: std::bad_alloc when memory runs out, FFTW's own allocations included.
#ifndef PYRCLEAN_PYRAMID_COLUMN_DFT_H
#define PYRCLEAN_PYRAMID_COLUMN_DFT_H

#include <cstddef>
#include <vector>

#include <fftw3.h>

#include "plane/simd.h"

namespace pyrclean {

// The largest prime factor ColumnDft takes apart: the split's cost grows with p, FFTW's for large
// primes like p log p, and up to this prime the split is the faster (docs/PERFORMANCE.md).
constexpr std::size_t kMaxSplitPrime = 251;

// The prime factor of `length` that ColumnDft takes apart: the largest prime factor p of length
// when 17 <= p <= kMaxSplitPrime, and 0 otherwise (lengths 0 and 1 included).
std::size_t split_prime(std::size_t length);

class ColumnDft {
 public:
  // Plans the unscaled DFT of sign `sign` (FFTW_FORWARD or FFTW_BACKWARD) of length `length`
  // down each of the `width` columns of a length x width row-major array of complex samples,
  // its p-point DFTs on the instruction set `target`. Pre: length >= 1, width >= 1, target one
  // that simd_targets() lists; nothing else uses FFTW's planner meanwhile (it is not
  // thread-safe). Throws: std::bad_alloc.
  ColumnDft(std::size_t length, std::size_t width, int sign,
            SimdTarget target = widest_simd_target());
  ~ColumnDft();
  ColumnDft(const ColumnDft&) = delete;
  ColumnDft& operator=(const ColumnDft&) = delete;

  // Samples of working memory execute needs (0 when it needs none).
  std::size_t scratch_samples() const;

  // Replaces data (length * width samples) by its DFT, column by column, in place. data and
  // scratch (scratch_samples() samples) are distinct arrays aligned as Spectrum aligns. Safe to
  // call from several threads at once. Throws: std::bad_alloc.
  void execute(fftwf_complex* data, fftwf_complex* scratch) const;

 private:
  std::size_t length_, width_;
  std::size_t prime_;  // p of the split, 0 when FFTW takes the whole length
  std::size_t rest_;   // m = length / p
  SimdTarget target_;
  // cos(2 pi jk / p) and sign * sin(2 pi jk / p) at (k - 1) * (p - 1) / 2 + j - 1 for j and k
  // from 1 to (p - 1) / 2, and the twiddle factors exp(sign * 2 pi i * n2 * k / length), (re, im)
  // at 2 * (n2 * p + k).
  std::vector<float> cos_, sin_, twiddles_;
  fftwf_plan plan_ = nullptr;  // the whole length, or the m-point DFTs of the split
};

}  // namespace pyrclean

#endif
