// steerable_pyramid.h - the full steerable pyramid computed in the Fourier domain.
//
// The layout of a pyramid of Nsc scales and Nor orientations on a rows x cols plane: a PlaneList
// of J = Nsc*Nor + 2 bands,
//   band 0               the high-pass residual, rows x cols, gain 1;
//   band 1 + s*Nor + o   scale s = 0 .. Nsc-1, orientation o = 0 .. Nor-1 (direction o*pi/Nor;
//                        o = 0 answers to column frequencies), rows/2^s x cols/2^s, gain 4^s;
//   band Nsc*Nor + 1     the low-pass residual, the size of scale Nsc-1, gain 4^(Nsc-1).
// For 1 <= i <= (Nsc-1)*Nor, band i + Nor is band i's orientation one scale coarser. The gain is
// the factor the samples carry against the plane: a constant plane v gives zero bands and a
// low-pass residual of 4^(Nsc-1)*v. Filters are sampled on the unshifted spectrum grid of fft.h
// (frequency 2*pi*i/cols in double, minus 2*pi from i = cols/2 on, rounded to float). The filter
// set: band filter 0 = H0 = high(2), 1 + s*Nor + o = angular * H1 (high(1)) at scale s, J-1 = L1
// at the coarsest size; low filter 0 = L0 = low(2), s + 1 = L1 at scale s. The band transforms
// of a build or reconstruction run side by side, the largest first, as many at once as a
// working-memory budget allows.
#ifndef PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H
#define PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H

#include <cstddef>
#include <memory>
#include <vector>

#include "plane/plane.h"

namespace pyrclean {

// The size tables and filter set of one pyramid (Nsc scales, Nor orientations, rows x cols),
// made once and read only after: any number of builds and reconstructions may use one setup, at
// the same time too. `threads` bounds the threads of the filter sampling and of every build and
// reconstruction made with it (0: the OpenMP default). The filters take one float per sample of
// every entry of both size tables.
// Throws: std::invalid_argument unless Nsc >= 1, Nor >= 1, rows and cols >= 1 and divisible by
// 2^Nsc (even sides at every scale keep the synthesis's doublings inside their input and the
// sampled filters symmetric); std::bad_alloc.
struct PyramidSetup {
  PyramidSetup(int Nsc, int Nor, int rows, int cols, int threads = 0);
  // The tables and filters of `other`, shared (not copied: they are read only), with `threads`
  // as this setup's thread bound (0: the OpenMP default).
  PyramidSetup(const PyramidSetup& other, int threads);
  PyramidSetup(const PyramidSetup&) = delete;
  PyramidSetup& operator=(const PyramidSetup&) = delete;
  size_t band_cols(size_t b) const;
  size_t band_rows(size_t b) const;
  // The tables and filters in the form the building blocks take; the arrays are not written.
  size_t** band_sizes() const;
  size_t** low_sizes() const;
  float** band_filters() const;
  float** low_filters() const;
  const int Nsc, Nor, rows, cols;
  const int threads;

 private:
  struct Tables;
  std::shared_ptr<const Tables> tables_;
};

// Fills the band table (J entries: 0 -> (cols, rows); 1 + s*Nor + o -> (cols/2^s, rows/2^s);
// J-1 -> the coarsest scale's size) and the low-pass table (Nsc + 1 entries: 0 -> (cols, rows);
// s + 1 -> (cols/2^s, rows/2^s)), each an array of pointers to (cols, rows) pairs the caller owns.
// Throws: std::invalid_argument for counts below 1.
void size_filters(size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor, int Nsc);

// The angular filters' constant 2^(n-1)(n-1)!/sqrt(n(2n-2)!). Throws: std::invalid_argument for
// n below 1.
float compute_alpha(int n);

// The radial filters of a rows x cols grid on r = hypot(fx, fy)/radiusDivisor, with a one-octave
// cosine transition pi/4 < r < pi/2: high^2 + low^2 = 1, high 0 and low 1 at r = 0. A new
// malloc'd array the caller frees.
float* high_filters(size_t cols, size_t rows, float radiusDivisor);
float* low_filters(size_t cols, size_t rows, float radiusDivisor);

// The angular filter of orientation o: compute_alpha(Nor) * |cos(phi - o*pi/Nor)|^(Nor-1), exactly
// 0 on the dividing line, symmetric under negation of the frequency; the squares of the Nor
// filters add up to 1. Sampled on at most `threads` threads (0: the OpenMP default). A new
// malloc'd array the caller frees. Throws: std::invalid_argument for Nor below 1.
float* steerable_filters(size_t cols, size_t rows, int orientation, int Nor, int threads = 0);

// Replaces pyramid by the J bands of plane in the layout above, every element written.
// Throws: std::invalid_argument unless plane is setup.rows x setup.cols.
void buildFullSFpyr2(const Plane& plane, PlaneList& pyramid, const PyramidSetup& setup);

// Overwrites plane (already setup.rows x setup.cols) with the reconstruction from pyramid
// (consumed: each band is released once transformed). A build then a reconstruction with the
// same setup returns the plane to float rounding.
// Throws: std::invalid_argument unless plane and every band have exactly their sizes.
void reconFullSFpyr2(Plane& plane, PlaneList pyramid, const PyramidSetup& setup);

}  // namespace pyrclean

#endif
