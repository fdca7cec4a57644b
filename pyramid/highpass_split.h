// highpass_split.h - the high-pass residual of a steerable pyramid split into oriented bands, and
// the pyramid layout that holds them.
//
// THE SPLIT
//   The high-pass residual (band 0 of a pyramid, the inverse transform of X * H0 with X the
//   plane's spectrum) is split into Nor oriented bands of its own size by real filters G_o on
//   its frequency grid (the unshifted grid of fft.h):
//     G_o(j, i) = sqrt((A_o(j, i)^2 + A_o(j', i')^2) / 2),
//     j' = (rows - j) mod rows, i' = (cols - i) mod cols,
//   A_o = steerable_filters(cols, rows, o, Nor), the angular filter of orientation o at full
//   size. A_o is symmetric under negation of the frequency everywhere but on the Nyquist row and
//   column, where the index (j', i') is not the negated frequency of (j, i); averaging the squares
//   over the index pair makes G_o(j', i') = G_o(j, i) on the whole grid, so the spectrum of a
//   real plane stays Hermitian under the product and every band is real (dropping the imaginary
//   parts loses nothing). Since the squares of the Nor angular filters add up to 1,
//   sum_o G_o^2 = 1 at every frequency and merging after splitting returns the residual.
//   Orientation o has the direction of the pyramid's oriented bands of orientation o
//   (o = 0 answers to column frequencies, o = Nor/2 to row frequencies).
//
//   highpass_split_filters(Nor, rows, cols)
//     The Nor filters G_o of a rows x cols plane: G[o] holds rows*cols floats, row-major. Each
//     value is sqrt((a*a + b*b) / 2) with a and b the float filter values, evaluated in double and
//     rounded to float once. Any rows, cols >= 1 (odd sides too).
//   split_highpass(highpass, filters, oriented)
//     oriented[o] = real part of ifft(FFT(highpass) * G_o), o = 0 .. Nor-1, each of highpass's
//     shape; whatever oriented held before is replaced. One forward transform and Nor inverse
//     transforms (do_fft, pointwise_complexfloat_multiplication, do_ifft of fft.h), float
//     samples throughout.
//   merge_highpass(oriented, filters, highpass)
//     highpass = sum over o = 0 .. Nor-1, in that order, in float, of the real part of
//     ifft(FFT(oriented[o]) * G_o); highpass is resized to the bands' shape. Nor forward and Nor
//     inverse transforms. Merge after split returns the plane to float rounding.
//
// THE ORIENTED HIGH-PASS LAYOUT (Nsc scales, Nor orientations)
//   A pyramid of J = (Nsc + 1)*Nor + 1 bands:
//     bands 0 .. Nor-1                the oriented high-pass bands, full size, gain 1;
//     band Nor + s*Nor + o            scale s = 0 .. Nsc-1, orientation o: the classic band
//                                     1 + s*Nor + o (size rows/2^s x cols/2^s, gain 4^s);
//     band (Nsc + 1)*Nor              the low-pass residual, as in the classic layout.
//   In the classic layout (steerable_pyramid.h, J = Nsc*Nor + 2) band 0 is the unsplit residual.
//   to_oriented_highpass_layout(pyramid, filters)
//     classic -> oriented, in place: band 0 is split, the other bands move up by Nor - 1.
//   to_classic_layout(pyramid, filters)
//     oriented -> classic, in place: bands 0 .. Nor-1 are merged into band 0, the others move down
//     by Nor - 1. The result is what reconFullSFpyr2 takes.
//   Both take the filters of the plane size (band 0's shape), and Nsc is read from the band count.
//   The bands other than the high-pass ones are moved, not copied or changed.
//
// PARENTS IN THE ORIENTED LAYOUT
//   oriented_layout_parent(band, Nsc, Nor)
//     Band i takes band i + Nor as its parent for every oriented band but those of the coarsest
//     scale: for i < Nsc*Nor the result is {i + Nor, expand}, otherwise (coarsest scale, low-pass
//     residual, or an index outside the layout) {-1, false}. An oriented high-pass band
//     (i < Nor) takes the scale-0 band of its own orientation, which has its own size:
//     expand = false. Every other parent has half the rows and columns: expand = true (bring it
//     to the band's size with expand of plane.h).
//
// OWNERSHIP, FAILURE AND THREADS
//   Planes and filter sets are plain values owned by the caller; the spectra and terms of
//   a call are released before it returns, also when it throws. Nor < 1, a side < 1, a plane
//   that is not rectangular or not of the filters' shape, bands of different shapes, a band count
//   that does not fit the layout, or filters of another size throw std::invalid_argument, before
//   anything is written. A failed allocation or FFT plan throws std::bad_alloc; the output
//   is then unspecified.
//   The Nor filtered transforms of a split or a merge run side by side on plain threads that end
//   with the call (at most omp_get_max_threads(), fewer when their working memory would pass
//   768 MiB); the merge adds the terms in the order of o as they arrive, so the floats do not
//   depend on the number of threads.
//   highpass_split_filters samples its angular filters with steerable_filters, row-parallel.
//   Every function is reentrant; a filter set is read-only and may be shared by any number of
//   calls.
#ifndef PYRCLEAN_PYRAMID_HIGHPASS_SPLIT_H
#define PYRCLEAN_PYRAMID_HIGHPASS_SPLIT_H

#include <cstddef>
#include <vector>

#include "plane/plane.h"

struct HighpassSplitFilters {
  int Nor = 0;
  size_t rows = 0, cols = 0;
  int threads = 0;  // at most this many threads run the split's transforms; 0: the OpenMP default
  std::vector<std::vector<float>> G;  // G[o]: rows*cols floats, row-major, unshifted grid
};

struct OrientedParent {
  int band;     // index of the parent band, -1 when the band has none
  bool expand;  // the parent has half the band's rows and columns and is expanded to its size
};

HighpassSplitFilters highpass_split_filters(int Nor, int rows, int cols, int threads = 0);

void split_highpass(const Plane& highpass, const HighpassSplitFilters& filters,
                    PlaneList& oriented);
void merge_highpass(const PlaneList& oriented, const HighpassSplitFilters& filters,
                    Plane& highpass);

void to_oriented_highpass_layout(PlaneList& pyramid, const HighpassSplitFilters& filters);
void to_classic_layout(PlaneList& pyramid, const HighpassSplitFilters& filters);

OrientedParent oriented_layout_parent(int band, int Nsc, int Nor);

#endif
