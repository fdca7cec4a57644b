// gsm.h - the BLS-GSM estimator of one subband and its neighbourhood helpers.
//
// A neighbourhood vector y (a br x bc block of coefficients around a position, plus the parent
// coefficient when useParent is 1) is modelled as y = sqrt(z)*u + w: u Gaussian with the signal
// covariance C_x, w Gaussian noise with covariance C_w, z a hidden multiplier on kNumZ
// log-spaced values of equal prior weight. Both covariances are measured on the band (C_w on the
// noise band, C_x = C_y - C_w made positive semidefinite). The estimator runs in stages
// (gsm_band_model, gsm_band_positions on any split of the columns, gsm_band_finish) so that the
// subband loop of engine.h can spread the positions of a large band over threads; the result
// does not depend on the split. Geometry and numbering are those of BlockGeometry.
#ifndef PYRCLEAN_DENOISE_GSM_H
#define PYRCLEAN_DENOISE_GSM_H

#include <cstddef>
#include <vector>

#include "denoise/gsm_kernel.h"
#include "denoise/method.h"
#include "linalg/linalg.h"
#include "plane/plane.h"

namespace pyrclean {

// The sizes and offsets of a band and block. H x W the band, br x bc the block (both odd),
// B = br*bc, N = B + useParent, hy = (br-1)/2, hx = (bc-1)/2, c0 = B/2 the central element.
// Interior positions are (i, j) with hy <= i <= H-hy-1 and hx <= j <= W-hx-1: nv = H-br+1 rows
// and nh = W-bc+1 columns of them, P = nv*nh, numbered column by column, p = (j-hx)*nv + (i-hy);
// every per-position table uses this numbering. Element l < B of a neighbourhood is the
// coefficient at offset (dy[l], dx[l]), dy from +hy down to -hy (outer), dx from +hx down to
// -hx (inner); element N-1 is the parent's coefficient at the same place. Every N x N matrix
// follows this order. nv or nh below 1: no interior position.
struct BlockGeometry {
  int H, W, br, bc, B, N, hy, hx, nv, nh, P, c0;
  std::vector<int> dy, dx;  // B offsets in the neighbourhood order
};
BlockGeometry block_geometry(const Plane& band, const int* blockSize, int useParent);

// A read-only view of a band as the estimator sees it: element (i, j) is
// (*plane)(i >> shift, j >> shift), times factor when scaled. shift 1 reads a half-size parent
// as expand() would double it; the factor applies the noise scaling of the subband loop.
struct PlaneView {
  const Plane* plane = nullptr;
  int shift = 0;
  bool scaled = false;
  float factor = 1.0f;
  float at(int i, int j) const {
    const float v = (*plane)(i >> shift, j >> shift);
    return scaled ? v * factor : v;
  }
  // out[q] = at(i, j0 + q) for q < n, widened to double: a run along a row.
  void row(int i, int j0, int n, double* out) const {
    const float* values = plane->row(i >> shift);
    if (shift == 0 && !scaled)
      for (int q = 0; q < n; ++q) out[q] = values[j0 + q];
    else if (shift == 0)
      for (int q = 0; q < n; ++q) out[q] = values[j0 + q] * factor;
    else if (!scaled)
      for (int q = 0; q < n; ++q) out[q] = values[(j0 + q) >> shift];
    else
      for (int q = 0; q < n; ++q) out[q] = values[(j0 + q) >> shift] * factor;
  }
  // out[k*outStride + q] = at(i0 + q, j0 + k) for q < n, k < width: runs down `width`
  // adjacent columns, read row by row.
  void columns(int i0, int j0, int width, int n, float* out, std::size_t outStride) const {
    for (int q = 0; q < n; ++q) {
      const float* values = plane->row((i0 + q) >> shift);
      float* to = out + q;
      if (shift == 0 && !scaled)
        for (int k = 0; k < width; ++k) to[k * outStride] = values[j0 + k];
      else
        for (int k = 0; k < width; ++k) to[k * outStride] = at_column(values, j0 + k);
    }
  }

 private:
  float at_column(const float* values, int j) const {
    const float v = values[j >> shift];
    return scaled ? v * factor : v;
  }
};

// What the positions of one band need: its geometry, variances, signal basis and z tables.
struct GsmBandModel {
  BlockGeometry g;
  int useParent = 0;
  bool usable = false;  // false: the band is to be left as it came in
  float signalVariance = 0.0f, noiseVariance = 0.0f;
  float z[kNumZ];              // the z grid
  std::vector<float> lambda;   // the clipped eigenvalues of the whitened signal covariance
  GsmKernelTables kernel;      // (SQ)^-1, row c0 of SQ and the z tables (gsm_kernel.h)
};

// The mean over the interior positions of the outer product y*y^T (no mean subtracted), N x N,
// products and sums in double. The spatial block is exactly symmetric; with the parent, its column and diagonal entry are
// filled and the parent row left of the diagonal stays 0 (eigen reads the upper triangle).
// parentBand is read only with useParent 1, at interior positions.
// Pre: the band at least br x bc.
SmallMatrix cov_view(const PlaneView& band, const PlaneView& parentBand, const int* blockSize,
                     int useParent);

// The scalar Wiener gain of every coefficient: the z picked at each interior position
// (selected[p], an index into zValues) is spread to the border strip by clamping row and column
// into the interior, and every coefficient x becomes (t/(t + noiseVariance))*x, t =
// z*signalVariance. Pre: as cov_view, every index valid for zValues.
void boundary_handling(Plane& band, const unsigned char* selected, const float* zValues,
                       const int* blockSize, float signalVariance, float noiseVariance);

// The noise covariance of a band: cov_view of the noise pair (empty for a band without interior
// positions). It depends on the noise only, so bands of the same noise share it.
SmallMatrix gsm_noise_covariance(const PlaneView& noise, const PlaneView& noiseParent,
                                 const int* blockSize, int useParent);

// The model of a band from its views and its noise covariance (gsm_noise_covariance): the signal
// covariance, the variances (means of the B spatial diagonal entries of C_y and C_w, the signal's
// clipped at 0), the joint diagonalisation and the z tables. Not usable (the band is to be left
// as it came in) when the band is smaller than the block, or when the noise root S or the
// back-projection SQ cannot be inverted: singular (a noise band of zeros, as sigma 0 gives) or
// with a non-finite entry (the NaN column of a rank-deficient noise covariance, as very narrow
// bands give, or NaN input).
// Throws: std::invalid_argument when a band with interior positions gets a covariance that is
// not N x N.
GsmBandModel gsm_band_model(const PlaneView& band, const PlaneView& parent,
                            const SmallMatrix& noiseCovariance, const int* blockSize,
                            int useParent);

// For the interior columns firstColumn <= c < endColumn (c = j - hx) of a usable model: each
// position's estimate of its central coefficient by the rule (estimates[p]) and the z index t* of
// its largest log-likelihood (selected[p], for the border), as gsm_estimate_positions
// (gsm_kernel.h) computes them. Only those entries are written, so disjoint column ranges may
// run at once.
void gsm_band_positions(const GsmBandModel& model, const PlaneView& band, const PlaneView& parent,
                        int firstColumn, int endColumn, PositionRule rule, float* estimates,
                        unsigned char* selected);

// The type of gsm_band_positions, for a caller that substitutes another arithmetic for it with
// the same contract (the engine's options take one).
using GsmPositionsFunction = void (*)(const GsmBandModel& model, const PlaneView& band,
                                      const PlaneView& parent, int firstColumn, int endColumn,
                                      PositionRule rule, float* estimates,
                                      unsigned char* selected);

// The band as boundary_handling with the picks leaves it, the interior positions then replaced
// by their estimates (only the border strip is multiplied).
// Pre: band is the plane the model was measured on, every position estimated.
void gsm_band_finish(Plane& band, const GsmBandModel& model, const float* estimates,
                     const unsigned char* selected);

}  // namespace pyrclean

#endif
