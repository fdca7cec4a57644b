// gsm.h - the BLS-GSM denoising engine: the subband estimator and its neighbourhood helpers (the
// channel driver and the subband loop around them are declared in engine.h).
//
// Each section below states its own contract: what goes in, what comes out, the data layout, who
// owns what, what happens on failure, and the thread rules; a further part of the engine adds its
// own section after the last one. Shared conventions first.
//
// CONVENTIONS OF THE WHOLE MODULE
//   Planes are Matrix values (plane/plane.h), indexed [row][column], rectangular, column count
//   read from row 0. Small dense matrices are RawMatrix row-pointer matrices (linalg/linalg.h),
//   allocated by the caller, outputs included (denoise/smallmat.h has the allocation helpers).
//   All stored values are float; the few expressions evaluated in double are named where they
//   occur. Results are reproducible to the bit: the loop and summation orders are part of them.
//   Nothing here keeps state between calls; every function is reentrant and may run on many
//   threads at once on distinct bands. Working storage is owned by RAII objects, so a failed
//   allocation throws std::bad_alloc out of the call and leaks nothing (the band being written is
//   then unspecified).
//
// ============================================================================================
// SUBBAND ESTIMATOR AND ITS NEIGHBOURHOOD HELPERS
// ============================================================================================
//
// MODEL
//   A neighbourhood vector y (a br x bc block of coefficients around a position, plus the parent
//   coefficient when useParent is 1) is y = sqrt(z)*u + w: u Gaussian with the signal covariance
//   C_x, w Gaussian noise with covariance C_w, z a hidden multiplier taking 13 log-spaced values
//   with equal prior weight. Both covariances are measured on the band itself (C_w on the noise
//   band, C_x = C_y - C_w made positive semidefinite).
//
// GEOMETRY (shared by cov, boundary_handling and denoi_BLS_GSM_band; see BlockGeometry)
//   H = rows of the band, W = length of row 0. blockSize = {br, bc}, both odd (3 x 3 here).
//   B = br*bc, N = B + useParent, hy = (br-1)/2, hx = (bc-1)/2, c0 = B/2 (the central element).
//   Interior positions: (i, j) with hy <= i <= H-hy-1 and hx <= j <= W-hx-1; nv = H-br+1 rows
//   and nh = W-bc+1 columns of them, P = nv*nh. They are numbered column by column:
//   p = (j-hx)*nv + (i-hy); every per-position table uses this numbering.
//   Neighbourhood order: element l < B is the coefficient at offset (dy_l, dx_l), dy running from
//   +hy down to -hy (outer) and dx from +hx down to -hx (inner); for 3 x 3: (1,1) (1,0) (1,-1)
//   (0,1) (0,0) (0,-1) (-1,1) (-1,0) (-1,-1) as (row, column). Element N-1 is the parent band's
//   coefficient at the same row and column when useParent is 1. Every N x N matrix follows it.
//
// cov(band, parentBand, C, blockSize, useParent)
//   C (N x N, zero-filled by the caller) receives the mean over the P interior positions of the
//   outer product y*y^T, no mean subtracted. Interior positions are visited row-major; every
//   product and sum is float; each entry is finally divided by float(P). The spatial block
//   C[a][b], a, b < B, is filled and exactly symmetric. With useParent 1 the parent column
//   C[a][N-1] (a < B) and C[N-1][N-1] are filled; the parent row left of the diagonal is never
//   written and keeps the caller's 0. Consumers read C through eigen (upper triangle only).
//   parentBand is read only when useParent is 1 and only at interior positions; it may be empty
//   otherwise. Preconditions (not checked): the band is at least br x bc.
//
// boundary_handling(band, likelihoods, zValues, blockSize, nz, signalVariance, noiseVariance)
//   likelihoods: P rows of nz floats in the column-by-column numbering; zValues: nz floats.
//   Per interior position it picks t* = the first index of the largest likelihood (strict '>'
//   scan from t = 0: ties keep the lower index, NaN is never taken, nz <= 1 gives 0), maps the
//   picked z onto the band and extends the map to the border strip by clamping row and column
//   into the interior. Every coefficient, interior included, becomes (t/(t + noiseVariance))*x
//   with t = z*signalVariance, all float. signalVariance 0 with noiseVariance > 0 zeroes the
//   band; t = noiseVariance = 0 gives NaN. likelihoods is not changed. Preconditions as cov, and
//   nz >= 1.
//
// denoi_BLS_GSM_band(band, parentBand, blockSize, noiseBand, noiseParentBand, useParent, mode)
//   In:  band, the noisy subband (H x W), replaced in place by its estimate; noiseBand, the same
//        subband of the noise pyramid (H x W); with useParent 1, parentBand and noiseParentBand,
//        the parent bands brought to at least H x W (only interior positions are read); with
//        useParent 0 both may be empty and are never read.
//   Out: interior positions hold the least-squares estimate of the central coefficient; the
//        border strip holds the scalar Wiener gain of boundary_handling times the input, built
//        from the band's signal variance max(sy2 - sw2, 0) and noise variance sw2 (the float
//        means of the B spatial diagonal entries of C_y and C_w).
//   mode ESTIMATOR_MAP (default): the conditional mean at the most probable z (first index of
//        the largest prior-weighted likelihood, strict '>' scan), summed as 0 + sum_t mu_t*w_t in
//        float with w the one-hot weight of t*.
//   mode ESTIMATOR_POSTERIOR: sum_t mu_t*(Lw_t/W), W = sum_t Lw_t, Lw the prior-weighted
//        likelihoods, all in double, rounded to float; where W is 0 or not finite, the MAP value.
//   Ownership: the three planes taken by value belong to the call; the noise planes are emptied
//        right after the covariances are measured, the parent plane right after the whitening.
//   Failure: nothing is reported. The band is left exactly as it came in when it has fewer rows
//        or columns than the block (or none), or when the noise square root S or the
//        back-projection SQ cannot be inverted: minv finds it singular (a noise band of zeros, as
//        sigma 0 gives) or it has a non-finite entry (a rank-deficient noise covariance whose
//        rounding-negative eigenvalue gives S a NaN column, as very narrow bands do; or NaN
//        input). Degenerate data otherwise propagate as values.
//   Memory: whole-band tables are held during the call: 2*N*P floats while the neighbourhood
//        vectors are whitened, then N*P + 26*P (likelihoods and conditional means of all
//        positions, needed by the border step before the interior is written).
// ============================================================================================
#ifndef PYRCLEAN_DENOISE_GSM_H
#define PYRCLEAN_DENOISE_GSM_H

#include <cstdio>
#include <vector>

#include "linalg/linalg.h"
#include "plane/plane.h"

// How the estimate of an interior coefficient is taken from the 13 values of z.
enum EstimatorMode {
  ESTIMATOR_MAP = 0,        // the conditional mean at the most probable z (the classic rule)
  ESTIMATOR_POSTERIOR = 1,  // the posterior-weighted mean of the 13 conditional means
};

// Derived sizes and neighbourhood offsets of a band and block (see GEOMETRY above). For an empty
// band H = W = 0; nv or nh below 1 means there is no interior position.
struct BlockGeometry {
  int H, W, br, bc, B, N, hy, hx, nv, nh, P, c0;
  std::vector<int> dy, dx;  // B offsets in the neighbourhood order
};
BlockGeometry block_geometry(const Matrix& band, const int* blockSize, int useParent);

// First index of the largest of n values: strict '>' scan from index 0, so ties keep the lower
// index and a NaN is never taken; 0 when n <= 1.
int first_max_index(const float* values, int n);

// The estimate of one interior position from its 13 unweighted likelihoods and its 13
// conditional means, both in the order of the z grid: the likelihoods are weighted by the prior
// 0.07692308f, then the rule of `mode` applies (see denoi_BLS_GSM_band).
float select_estimate(const float* likelihoods, const float* means, EstimatorMode mode);

void cov(Matrix band, Matrix parentBand, RawMatrix C, int* blockSize, int useParent);
void boundary_handling(Matrix& band, float** likelihoods, float* zValues, int* blockSize, int nz,
                       float signalVariance, float noiseVariance);
void denoi_BLS_GSM_band(Matrix& band, Matrix parentBand, int* blockSize, Matrix noiseBand,
                        Matrix noiseParentBand, int useParent, EstimatorMode mode = ESTIMATOR_MAP);

#endif
