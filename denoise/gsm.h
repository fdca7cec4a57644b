// gsm.h - the BLS-GSM denoising engine: the subband estimator and its neighbourhood helpers (the
// channel driver and the subband loop around them are declared in engine.h).
//
// Each section below states its own contract: what goes in, what comes out, the data layout, who
// owns what, what happens on failure, and the thread rules; a further part of the engine adds its
// own section after the last one. Shared conventions first.
//
// CONVENTIONS OF THE WHOLE MODULE
//   Planes are Plane values (plane/plane.h), indexed (row, column). Small dense matrices are
//   SmallMatrix values (linalg/linalg.h).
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
//   H = rows of the band, W = its columns. blockSize = {br, bc}, both odd (3 x 3 here).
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
//   C(a, b), a, b < B, is filled and exactly symmetric. With useParent 1 the parent column
//   C(a, N-1) (a < B) and C(N-1, N-1) are filled; the parent row left of the diagonal is never
//   written and keeps the caller's 0. Consumers read C through eigen (upper triangle only).
//   parentBand is read only when useParent is 1 and only at interior positions; it may be empty
//   otherwise. Preconditions (not checked): the band is at least br x bc.
//   cov_view does the same on two PlaneViews (below); cov is cov_view on plain views.
//
// boundary_handling(band, selected, zValues, blockSize, signalVariance, noiseVariance)
//   selected: P indices into zValues in the column-by-column numbering, the z picked at every
//   interior position (the estimator picks the first index of the largest unweighted likelihood,
//   see first_max_index). The picked z are mapped onto the band and the map extended to the
//   border strip by clamping row and column into the interior. Every coefficient, interior
//   included, becomes (t/(t + noiseVariance))*x with t = z*signalVariance, all float.
//   signalVariance 0 with noiseVariance > 0 zeroes the band; t = noiseVariance = 0 gives NaN.
//   Preconditions as cov, and every index valid for zValues.
//
// denoi_BLS_GSM_band(band, parentBand, blockSize, noiseBand, noiseParentBand, useParent, rule)
//   In:  band, the noisy subband (H x W), replaced in place by its estimate; noiseBand, the same
//        subband of the noise pyramid (H x W); with useParent 1, parentBand and noiseParentBand,
//        the parent bands brought to at least H x W (only interior positions are read); with
//        useParent 0 both may be empty and are never read.
//   Out: interior positions hold the least-squares estimate of the central coefficient; the
//        border strip holds the scalar Wiener gain of boundary_handling times the input, built
//        from the band's signal variance max(sy2 - sw2, 0) and noise variance sw2 (the float
//        means of the B spatial diagonal entries of C_y and C_w).
//   rule PositionRule::map (default): the conditional mean at the most probable z (first index of
//        the largest prior-weighted likelihood, strict '>' scan), summed as 0 + sum_t mu_t*w_t in
//        float with w the one-hot weight of t*.
//   rule PositionRule::posterior: sum_t mu_t*(Lw_t/W), W = sum_t Lw_t, Lw the prior-weighted
//        likelihoods, all in double, rounded to float; where W is 0 or not finite, the MAP value.
//   rule PositionRule::log_posterior: the same posterior mean from log-likelihoods in double, which cannot
//        underflow (see log_posterior_estimate): l_t = sum_k ((-0.5*v_k)*v_k / (1 + a_kt)
//        - 0.5*ln(1 + a_kt)) with a_kt = z_t*lambda_k (float product), 1 + a_kt, the quotient
//        and the half logarithm in double; each k's quotient minus its half logarithm is added
//        in k order from 0. 13 exponentials per position instead of 13*N. The border map takes
//        the first index of the largest l_t. The conditional means are those of the other modes.
//   Ownership: the three planes taken by value belong to the call; the noise planes are emptied
//        right after the covariances are measured, the parent plane right after the positions.
//   Failure: nothing is reported. The band is left exactly as it came in when it has fewer rows
//        or columns than the block (or none), or when the noise square root S or the
//        back-projection SQ cannot be inverted: minv finds it singular (a noise band of zeros, as
//        sigma 0 gives) or it has a non-finite entry (a rank-deficient noise covariance whose
//        rounding-negative eigenvalue gives S a NaN column, as very narrow bands do; or NaN
//        input). Degenerate data otherwise propagate as values.
//   Memory: besides the band model (a few N x N and N x 13 tables), one float (the estimate)
//        and one byte (the z index picked for the border map) per interior position, because
//        the border step needs the picks of the whole band before the interior is written.
//
// THE ESTIMATOR IN STAGES (what denoi_BLS_GSM_band runs, exposed so that a scheduler can split
// the positions of a large band over threads; the result does not depend on the split)
//   PlaneView             a read-only view of a band as the estimator sees it: element (i, j) is
//                         (*plane)[i >> shift][j >> shift], times factor (float product) when
//                         scaled. shift 1 reads a half-size parent as expand() would double it;
//                         the factor applies the subband loop's noise scaling without a copy.
//   gsm_band_model(band, parent, noise, noiseParent, blockSize, useParent)
//                         the covariances (two cov passes, each one sequential pass in the
//                         written order), the variances, the signal basis and the z tables.
//                         usable is false when the band is to be left unchanged (see Failure).
//                         The views are only read during the call.
//   gsm_noise_covariance(noise, noiseParent, blockSize, useParent)
//                         the noise half of gsm_band_model: cov_view of the noise pair, N x N
//                         row-major (empty for a band without interior positions). It depends
//                         on the noise pyramid only, so bands of the same noise share it.
//   gsm_band_model(band, parent, noiseCovariance, blockSize, useParent)
//                         gsm_band_model with the noise covariance given, as
//                         gsm_noise_covariance makes it: the same model (the view form is this
//                         one on gsm_noise_covariance). A covariance of another size than N x N
//                         for a band with interior positions throws std::invalid_argument.
//   gsm_band_positions(model, band, parent, firstColumn, endColumn, rule, estimates, selected)
//                         for the interior columns firstColumn <= c < endColumn (c = j - hx):
//                         per position p = c*nv + r the neighbourhood vector, v = (SQ)^-1 y, the
//                         13 likelihoods and conditional means in the written order; writes
//                         estimates[p] (select_estimate with rule) and selected[p] (first index
//                         of the largest unweighted likelihood); with PositionRule::log_posterior the 13
//                         log-likelihoods instead, log_posterior_estimate and their first
//                         largest index. Only those entries are written,
//                         so disjoint column ranges may run on different threads at once.
//   gsm_band_finish(band, model, estimates, selected)
//                         boundary_handling with the picks, then the interior positions receive
//                         their estimates. band must be the plane the model was measured on.
// ============================================================================================
#ifndef PYRCLEAN_DENOISE_GSM_H
#define PYRCLEAN_DENOISE_GSM_H

#include <cstdio>
#include <vector>

#include "denoise/method.h"
#include "linalg/linalg.h"
#include "plane/plane.h"

// Derived sizes and neighbourhood offsets of a band and block (see GEOMETRY above). For an empty
// band H = W = 0; nv or nh below 1 means there is no interior position.
struct BlockGeometry {
  int H, W, br, bc, B, N, hy, hx, nv, nh, P, c0;
  std::vector<int> dy, dx;  // B offsets in the neighbourhood order
};
BlockGeometry block_geometry(const Plane& band, const int* blockSize, int useParent);

// Number of values on the z grid.
#define GSM_NUM_Z 13
// Entries per k of the model's z tables: the grid padded to a multiple of the vector width.
#define GSM_Z_LANES 16

// First index of the largest of n values: strict '>' scan from index 0, so ties keep the lower
// index and a NaN is never taken; 0 when n <= 1.
template <class T>
int first_max_index(const T* values, int n) {
  int best = 0;
  for (int t = 1; t < n; ++t)
    if (values[t] > values[best]) best = t;
  return best;
}

// The estimate of one interior position from its 13 unweighted likelihoods and its 13
// conditional means, both in the order of the z grid: the likelihoods are weighted by the prior
// 0.07692308f, then `rule` applies (see denoi_BLS_GSM_band).
float select_estimate(const float* likelihoods, const float* means, PositionRule rule);

// The estimate of PositionRule::log_posterior from 13 log-likelihoods (up to a common offset) and the 13
// conditional means: with l* = l[first_max_index(l)], e_t = exp(l_t - l*), W = sum_t e_t (in t
// order), the result is sum_t mu_t*(e_t/W), all in double, rounded to float. The largest term is
// exp(0) = 1, so W >= 1 whatever the offset; where W is not finite (a NaN log-likelihood), the
// conditional mean at the first largest index.
float log_posterior_estimate(const double* logLikelihoods, const float* means);

struct PlaneView {
  const Plane* plane = nullptr;
  int shift = 0;
  bool scaled = false;
  float factor = 1.0f;
  float at(int i, int j) const {
    const float v = (*plane)(i >> shift, j >> shift);
    return scaled ? v * factor : v;
  }
};

struct GsmBandModel {
  BlockGeometry g;
  int useParent = 0;
  bool usable = false;
  float signalVariance = 0.0f, noiseVariance = 0.0f;
  std::vector<float> SQinv;        // N x N, row-major
  std::vector<float> m;            // row c0 of SQ
  float z[GSM_NUM_Z];              // the z grid
  float norm[GSM_Z_LANES];         // prod_k (1 + z_t*lambda_k)^(-1/2); padding 1
  std::vector<float> lz;           // [k*16 + t] = z_t*lambda_k; padding 0
  std::vector<float> denominator;  // [k*16 + t] = 1.0f + lz, in float; padding 1
  std::vector<unsigned char> repeats;  // [k*16 + t]: denominator equal to that of t - 1
  std::vector<double> logDenominator;  // [k*16 + t] = 1.0 + lz, in double; padding 1
  std::vector<double> halfLog;         // [k*16 + t] = 0.5 * ln(1.0 + lz), in double; padding 0
};

SmallMatrix cov_view(const PlaneView& band, const PlaneView& parentBand, const int* blockSize,
                     int useParent);
void boundary_handling(Plane& band, const unsigned char* selected, const float* zValues,
                       const int* blockSize, float signalVariance, float noiseVariance);
SmallMatrix gsm_noise_covariance(const PlaneView& noise, const PlaneView& noiseParent,
                                 const int* blockSize, int useParent);
GsmBandModel gsm_band_model(const PlaneView& band, const PlaneView& parent,
                            const PlaneView& noise, const PlaneView& noiseParent,
                            const int* blockSize, int useParent);
GsmBandModel gsm_band_model(const PlaneView& band, const PlaneView& parent,
                            const SmallMatrix& noiseCovariance, const int* blockSize,
                            int useParent);
void gsm_band_positions(const GsmBandModel& model, const PlaneView& band, const PlaneView& parent,
                        int firstColumn, int endColumn, PositionRule rule, float* estimates,
                        unsigned char* selected);
void gsm_band_finish(Plane& band, const GsmBandModel& model, const float* estimates,
                     const unsigned char* selected);
void denoi_BLS_GSM_band(Plane& band, const Plane& parentBand, const int* blockSize,
                        const Plane& noiseBand, const Plane& noiseParentBand, int useParent,
                        PositionRule rule = PositionRule::map);

#endif
