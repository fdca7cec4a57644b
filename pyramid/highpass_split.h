// highpass_split.h - the high-pass residual of a steerable pyramid split into oriented bands, and
// the pyramid layout that holds them.
//
// The high-pass residual (band 0 of a pyramid) is split into Nor oriented bands of its own size
// by real filters G_o on its frequency grid: G_o(j, i) = sqrt((A_o(j, i)^2 + A_o(j', i')^2) / 2),
// j' = (rows - j) mod rows, i' = (cols - i) mod cols, A_o = steerable_filters(cols, rows, o, Nor).
// Averaging the squares over the index pair makes G_o symmetric on the whole grid (A_o is not on
// the Nyquist row and column), so the spectrum of a real plane stays Hermitian and every band is
// real; since the squares of the angular filters add up to 1, merging after splitting returns the
// residual. Orientation o has the direction of the pyramid's bands of orientation o.
//
// The oriented high-pass layout (Nsc scales, Nor orientations) is a pyramid of
// J = (Nsc + 1)*Nor + 1 bands: bands 0 .. Nor-1 the oriented high-pass bands (full size, gain 1);
// band Nor + s*Nor + o the classic band 1 + s*Nor + o; band (Nsc + 1)*Nor the low-pass residual.
// The Nor transforms of a split or a merge run side by side, as many at once as a working-memory
// budget allows; the merge adds the terms in the order of o. build_oriented_pyramid and
// recon_oriented_pyramid go between a plane and this layout directly, splitting and merging in
// the Fourier domain of the pyramid's own build and reconstruction (what the denoiser uses).
#ifndef PYRCLEAN_PYRAMID_HIGHPASS_SPLIT_H
#define PYRCLEAN_PYRAMID_HIGHPASS_SPLIT_H

#include <cstddef>
#include <memory>
#include <vector>

#include "plane/plane.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

// The Nor filters G_o of a rows x cols plane: (*G)[o] holds rows*cols floats, row-major, each
// value sqrt((a*a + b*b) / 2) of the float filter values in double, rounded to float once. Read
// only: a filter set may serve any number of calls at once, and copies share the filters (a copy
// may take another thread bound).
struct HighpassSplitFilters {
  int Nor = 0;
  size_t rows = 0, cols = 0;
  int threads = 0;  // at most this many threads run the split's transforms; 0: the OpenMP default
  std::shared_ptr<const std::vector<std::vector<float>>> G;  // row-major, unshifted grid
};

// The parent of a band of the oriented layout.
struct OrientedParent {
  int band;     // index of the parent band, -1 when the band has none
  bool expand;  // the parent has half the band's rows and columns and is expanded to its size
};

// The filter set of a rows x cols plane (any sides >= 1, odd too); `threads` bounds the threads
// of its sampling and of every split and merge made with it (0: the OpenMP default).
// Throws: std::invalid_argument for Nor or a side below 1.
HighpassSplitFilters highpass_split_filters(int Nor, int rows, int cols, int threads = 0);

// oriented[o] = real part of ifft(FFT(highpass) * G_o), o = 0 .. Nor-1, replacing what it held.
// Throws: std::invalid_argument for a plane of another shape than the filters'.
void split_highpass(const Plane& highpass, const HighpassSplitFilters& filters,
                    PlaneList& oriented);

// highpass = the sum over o = 0 .. Nor-1, in that order, in float, of the real part of
// ifft(FFT(oriented[o]) * G_o).
// Throws: std::invalid_argument unless there are Nor bands of the filters' shape.
void merge_highpass(const PlaneList& oriented, const HighpassSplitFilters& filters,
                    Plane& highpass);

// Classic layout -> oriented, in place: band 0 is split, the other bands move up by Nor - 1
// (moved, not copied). Nsc is read from the band count.
// Throws: std::invalid_argument for a band count that is no classic layout, or a band 0 of
// another shape than the filters'.
void to_oriented_highpass_layout(PlaneList& pyramid, const HighpassSplitFilters& filters);

// Oriented layout -> classic, in place: bands 0 .. Nor-1 are merged into band 0, the others move
// down by Nor - 1. The result is what reconFullSFpyr2 takes. Throws as the other direction.
void to_classic_layout(PlaneList& pyramid, const HighpassSplitFilters& filters);

// The oriented high-pass layout of plane, built directly: the same bands as buildFullSFpyr2 then
// to_oriented_highpass_layout, to float rounding (the oriented bands are cut from the plane's
// spectrum times H0 times G_o; the high-pass residual is never formed, which saves it two
// full-size transforms). The filters' threads bound is the setup's.
// Throws: std::invalid_argument unless plane is setup.rows x setup.cols, the filters are a set
// of the split of setup.Nor orientations and that size; std::bad_alloc.
void build_oriented_pyramid(const Plane& plane, PlaneList& pyramid, const PyramidSetup& setup,
                            const HighpassSplitFilters& filters);

// Overwrites plane (already setup.rows x setup.cols) with the reconstruction from a pyramid in
// the oriented high-pass layout (consumed): the same as to_classic_layout then reconFullSFpyr2,
// to float rounding (the spectra of the oriented bands times G_o are summed, in the order of o,
// into the high-pass residual's spectrum, which saves the merge's Nor inverse transforms and
// the residual's forward one).
// Throws: std::invalid_argument unless plane and every band have their sizes and the filters
// fit as for build_oriented_pyramid; std::bad_alloc.
void recon_oriented_pyramid(Plane& plane, PlaneList pyramid, const PyramidSetup& setup,
                            const HighpassSplitFilters& filters);

// Band i takes band i + Nor as its parent for every band but those of the coarsest scale: for
// i < Nsc*Nor {i + Nor, expand}, otherwise (coarsest scale, low-pass residual, an index outside
// the layout) {-1, false}. An oriented high-pass band (i < Nor) takes the scale-0 band of its own
// orientation, which has its own size (expand false); every other parent has half the rows and
// columns (expand true: bring it to the band's size with expand of plane.h).
OrientedParent oriented_layout_parent(int band, int Nsc, int Nor);

}  // namespace pyrclean

#endif
