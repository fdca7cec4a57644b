// steerable_pyramid.h - the full steerable pyramid computed in the Fourier domain.
//
// PYRAMID LAYOUT (Nsc scales, Nor orientations, a plane of rows x cols)
//   A PlaneList of J = Nsc*Nor + 2 bands of real floats:
//     band 0                    high-pass residual, rows x cols, gain 1;
//     band 1 + s*Nor + o        scale s = 0 .. Nsc-1, orientation o = 0 .. Nor-1 (direction
//                               o*pi/Nor; o = 0 answers to column frequencies), rows/2^s x
//                               cols/2^s, gain 4^s;
//     band Nsc*Nor + 1          low-pass residual, the size of scale Nsc-1, gain 4^(Nsc-1).
//   For 1 <= i <= (Nsc-1)*Nor, band i + Nor is band i's orientation one scale coarser. Gain is the
//   factor the samples carry against the plane: a constant plane v gives bands 0 .. J-2 of zero
//   and a low-pass residual of 4^(Nsc-1)*v.
//
// ENTRY POINTS
//   buildFullSFpyr2(plane, pyramid, Nsc, Nor, rows, cols)
//     plane has rows rows of cols floats. On return pyramid holds exactly the J bands above,
//     whatever it held before, every element written.
//   reconFullSFpyr2(plane, pyramid, Nsc, Nor, rows, cols)
//     pyramid has the layout above for the same parameters, every band exactly its size; plane
//     already has rows rows of cols floats and is overwritten with the reconstruction. Build then
//     reconstruction with the same parameters returns the plane to float rounding.
//   buildFullSFpyr2(plane, pyramid, setup) / reconFullSFpyr2(plane, pyramid, setup)
//     the same with the size tables and filter set of a PyramidSetup made once for the plane
//     size, so that the builds and the reconstruction of one plane size compute the filters once
//     (the results are those of the forms above, which make a setup for the call).
//   Requirements, checked by both (std::invalid_argument with a message otherwise): Nsc >= 1,
//   Nor >= 1, rows and cols >= 1 and divisible by 2^Nsc, the plane and the bands of exactly the
//   stated shapes. Even sides at every scale keep the doublings of the synthesis inside their
//   input and the sampled filters symmetric; on an odd side the frequency grid is not symmetric
//   and reconstruction would not invert the build.
//
// PyramidSetup(Nsc, Nor, rows, cols, threads = 0)
//   Checks the parameters as above, then holds the size tables (size_filters) and the filter set
//   (filters) of that pyramid until it is destroyed (the filters: one float per sample of every
//   entry of both size tables). Read-only after construction: any number of builds and
//   reconstructions may use one setup, also at the same time. Not copyable. `threads` is the most
//   threads the filter sampling and the builds and reconstructions made with the setup use; 0
//   (and the forms without a setup) means the OpenMP runtime's omp_get_max_threads().
//
// BUILDING BLOCKS (flat arrays; sizes columns first, then rows)
//   Size tables: arrays of pointers to (cols, rows) pairs of size_t, the caller owns both.
//     Band table, J entries: 0 -> (cols, rows); 1 + s*Nor + o -> (cols/2^s, rows/2^s);
//     J-1 -> (cols/2^(Nsc-1), rows/2^(Nsc-1)). Low-pass table, Nsc + 1 entries: 0 -> (cols, rows);
//     s + 1 -> (cols/2^s, rows/2^s). size_filters fills both.
//   Filters: real rows x cols planes from malloc, sampled on the unshifted spectrum grid of
//     fft.h (frequency (2*pi*i)/cols in double, minus 2*pi from i = cols/2 on, rounded to float).
//     The receiver frees each with free.
//     high_filters / low_filters(cols, rows, x): radial filters on r = hypot(fx, fy)/x with a
//       one-octave cosine transition pi/4 < r < pi/2; high^2 + low^2 = 1; high 0, low 1 at r = 0.
//     steerable_filters(cols, rows, o, Nor): compute_alpha(Nor) * |cos(phi - o*pi/Nor)|^(Nor-1),
//       exactly 0 on the dividing line; symmetric under negation of the frequency; the squares
//       of the Nor filters add up to 1. compute_alpha(n) is 2^(n-1)(n-1)!/sqrt(n(2n-2)!).
//     The filter set of PyramidSetup: bandF (J slots): 0 = H0 = high(x = 2),
//       1 + s*Nor + o = angular * H1 (high, x = 1) at scale s, J-1 = L1 at the coarsest size.
//       lowF (Nsc + 1 slots): 0 = L0 = low(x = 2), s + 1 = L1 at scale s.
//
// OWNERSHIP AND FAILURE
//   Counts below 1 (Nsc, Nor, compute_alpha's n) throw std::invalid_argument. Allocation
//   failures and failed FFTW plans throw std::bad_alloc. A function that fills
//   caller slots (the filter set) stores nothing when it throws, and no call leaks memory
//   on an exception; the pyramid or plane being written is then unspecified. The forms without a
//   setup compute the filter set afresh on every call.
//
// THREADS
//   Every function is reentrant: the transforms go through the FFT layer's shared plans (fft.h),
//   and nothing else is shared. Calls on distinct pyramids may run on different threads at once.
//   Inside a call, the rows of the filters and the band transforms of a build or reconstruction
//   run side by side on plain threads that end with the call, the largest bands first, as many
//   transforms at once as a working-memory budget of 768 MiB (two spectra each) allows. The
//   floats do not depend on the number of threads.
#ifndef PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H
#define PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H

#include <cstddef>
#include <vector>

#include "plane/plane.h"

struct PyramidSetup {
  PyramidSetup(int Nsc, int Nor, int rows, int cols, int threads = 0);
  ~PyramidSetup();
  PyramidSetup(const PyramidSetup&) = delete;
  PyramidSetup& operator=(const PyramidSetup&) = delete;

  size_t band_cols(size_t b) const { return bandSizes[b][0]; }
  size_t band_rows(size_t b) const { return bandSizes[b][1]; }
  // The tables and filters in the form the building blocks take; the arrays are not written.
  size_t** band_sizes() const { return const_cast<size_t**>(bandSizes.data()); }
  size_t** low_sizes() const { return const_cast<size_t**>(lowSizes.data()); }
  float** band_filters() const { return const_cast<float**>(bandFilters.data()); }
  float** low_filters() const { return const_cast<float**>(lowFilters.data()); }

  const int Nsc, Nor, rows, cols;
  const int threads;

 private:
  std::vector<size_t> bandPairs, lowPairs;
  std::vector<size_t*> bandSizes, lowSizes;
  std::vector<float*> bandFilters, lowFilters;
};

void size_filters(size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor, int Nsc);
float compute_alpha(int n);
float* high_filters(size_t cols, size_t rows, float radiusDivisor);
float* low_filters(size_t cols, size_t rows, float radiusDivisor);
float* steerable_filters(size_t cols, size_t rows, int orientation, int Nor, int threads = 0);
void buildFullSFpyr2(const Plane& plane, PlaneList& pyramid, int Nsc, int Nor, int rows, int cols);
void reconFullSFpyr2(Plane& plane, PlaneList pyramid, int Nsc, int Nor, int rows, int cols);
void buildFullSFpyr2(const Plane& plane, PlaneList& pyramid, const PyramidSetup& setup);
void reconFullSFpyr2(Plane& plane, PlaneList pyramid, const PyramidSetup& setup);

#endif
