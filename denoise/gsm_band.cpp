// The BLS-GSM estimator of one subband: covariances, joint diagonalisation of signal and noise,
// per-position likelihoods and conditional means over a 13-value grid of z, the border gain and
// the selection of the estimate.
#include <cmath>
#include <vector>

#include "denoise/gsm.h"
#include "denoise/smallmat.h"

namespace {

constexpr int kNumZ = 13;
constexpr float kPrior = 0.07692308f;  // the float nearest to 1/13

// Mean of the B spatial diagonal entries (the parent entry excluded), summed in float.
float spatial_variance(RawMatrix C, int B) {
  float sum = 0.0f;
  for (int l = 0; l < B; ++l) sum += C[l][l];
  return sum / static_cast<float>(B);
}

// inverse = A^-1 when A is usable: every entry finite and minv finds it regular. symroot gives a
// NaN column for a rounding-negative eigenvalue of a rank-deficient noise covariance (very narrow
// bands give one); minv does not see NaN as singular, and the NaN would reach every coefficient.
bool invert(RawMatrix A, RawMatrix inverse, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      if (!std::isfinite(A[r][c])) return false;
  return minv(A, inverse, n) == 0;
}

// Whitens the noise and diagonalises the whitened signal covariance: S*S^T = C_w,
// C_x = C_y - C_w made semidefinite, Q*Lambda*Q^T = S^-1*C_x*S^-T. Writes (SQ)^-1, the clipped
// eigenvalues and row c0 of SQ. False when S or SQ cannot be inverted.
bool signal_basis(RawMatrix Cw, RawMatrix Cy, int N, int c0, RawMatrix SQinv,
                  std::vector<float>& lambda, std::vector<float>& m) {
  RawMatrixHolder S(N, N), Sinv(N, N);
  symroot(Cw, S, N);
  if (!invert(S, Sinv, N)) return false;

  RawMatrixHolder Cx(N, N);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) Cx.get()[r][c] = Cy[r][c] - Cw[r][c];
  Make_SemiDefinite(Cx, N);

  RawMatrixHolder Q(N, N);
  {
    RawMatrixHolder T(N, N), M1(N, N), M(N, N), Lambda(N, N);
    transp(Sinv, T, N);
    multiply(Sinv, Cx, M1, N, N, N);
    multiply(M1, T, M, N, N, N);
    eigen(M, Q, Lambda, N);
    for (int k = 0; k < N; ++k) {
      const float ev = Lambda.get()[k][k];
      lambda[k] = ev * (ev > 0.0f ? 1.0f : 0.0f);
    }
  }

  RawMatrixHolder SQ(N, N);
  multiply(S, Q, SQ, N, N, N);
  if (!invert(SQ, SQinv, N)) return false;
  for (int k = 0; k < N; ++k) m[k] = SQ.get()[c0][k];
  return true;
}

// Neighbourhood vectors of all interior positions, one column per position in the
// column-by-column numbering.
void gather(const Matrix& band, const Matrix& parentBand, const BlockGeometry& g, int useParent,
            RawMatrix Y) {
  int p = 0;
  for (int j = g.hx; j <= g.W - g.hx - 1; ++j)
    for (int i = g.hy; i <= g.H - g.hy - 1; ++i, ++p) {
      for (int l = 0; l < g.B; ++l) Y[l][p] = band[i + g.dy[l]][j + g.dx[l]];
      if (useParent) Y[g.N - 1][p] = parentBand[i][j];
    }
}

// z_t = exp(l_t), l_0 = -20.5, step 2: l held as float, exp in double, stored as float.
std::vector<float> z_grid() {
  std::vector<float> z(kNumZ);
  float ell = -20.5f;
  for (int t = 0; t < kNumZ; ++t, ell += 2.0f)
    z[t] = static_cast<float>(std::exp(static_cast<double>(ell)));
  return z;
}

// Likelihood lk[p*13 + t] (up to a factor independent of z) and conditional mean mu[p*13 + t] of
// the central coefficient, for every position p and grid value z_t.
void likelihoods_and_means(RawMatrix V, int N, int P, const std::vector<float>& z,
                           const std::vector<float>& lambda, const std::vector<float>& m,
                           std::vector<float>& lk, std::vector<float>& mu) {
  std::vector<float> lz(static_cast<size_t>(N) * kNumZ);  // lz[k*13 + t] = z_t * lambda_k
  for (int k = 0; k < N; ++k)
    for (int t = 0; t < kNumZ; ++t) lz[k * kNumZ + t] = z[t] * lambda[k];

  std::vector<float> norm(kNumZ);  // prod_k (1 + z_t*lambda_k)^(-1/2), rounded after each factor
  for (int t = 0; t < kNumZ; ++t) {
    float g = 1.0f;
    for (int k = 0; k < N; ++k)
      g = static_cast<float>(g * (1.0 / std::sqrt(1.0 + lz[k * kNumZ + t])));
    norm[t] = g;
  }

  std::vector<float> v(N);
  for (int p = 0; p < P; ++p) {
    for (int k = 0; k < N; ++k) v[k] = V[k][p];
    for (int t = 0; t < kNumZ; ++t) {
      float like = norm[t];
      float mean = 0.0f;
      for (int k = 0; k < N; ++k) {
        const float a = lz[k * kNumZ + t];
        const float denominator = 1.0f + a;
        const double e = ((-0.5 * v[k]) * v[k]) / denominator;
        like = static_cast<float>(like * std::exp(e));
        const float q = v[k] * a;
        mean = static_cast<float>(mean + (q / (a + 1.0)) * m[k]);
      }
      lk[static_cast<size_t>(p) * kNumZ + t] = like;
      mu[static_cast<size_t>(p) * kNumZ + t] = mean;
    }
  }
}

}  // namespace

float select_estimate(const float* likelihoods, const float* means, EstimatorMode mode) {
  float weighted[kNumZ];
  for (int t = 0; t < kNumZ; ++t) weighted[t] = likelihoods[t] * kPrior;
  const int best = first_max_index(weighted, kNumZ);
  if (mode == ESTIMATOR_POSTERIOR) {
    double total = 0.0;
    for (int t = 0; t < kNumZ; ++t) total += weighted[t];
    if (total != 0.0 && std::isfinite(total)) {
      double sum = 0.0;
      for (int t = 0; t < kNumZ; ++t) sum += means[t] * (weighted[t] / total);
      return static_cast<float>(sum);
    }
  }
  float sum = 0.0f;
  for (int t = 0; t < kNumZ; ++t) sum += means[t] * (t == best ? 1.0f : 0.0f);
  return sum;
}

void denoi_BLS_GSM_band(Matrix& band, Matrix parentBand, int* blockSize, Matrix noiseBand,
                        Matrix noiseParentBand, int useParent, EstimatorMode mode) {
  const BlockGeometry g = block_geometry(band, blockSize, useParent);
  if (g.nv < 1 || g.nh < 1) return;
  const int N = g.N, P = g.P;

  RawMatrixHolder SQinv(N, N);
  std::vector<float> lambda(N), m(N);
  float noiseVariance, signalVariance;
  {
    RawMatrixHolder Cw(N, N), Cy(N, N);
    cov(noiseBand, noiseParentBand, Cw, blockSize, useParent);
    cov(band, parentBand, Cy, blockSize, useParent);
    clearMatrix(noiseBand);
    clearMatrix(noiseParentBand);

    noiseVariance = spatial_variance(Cw, g.B);
    const float d = spatial_variance(Cy, g.B) - noiseVariance;
    signalVariance = d * (d > 0.0f ? 1.0f : 0.0f);

    // Without a usable noise root there is no noise model to denoise against.
    if (!signal_basis(Cw, Cy, N, g.c0, SQinv, lambda, m)) return;
  }

  std::vector<float> z = z_grid();
  std::vector<float> lk(static_cast<size_t>(P) * kNumZ), mu(static_cast<size_t>(P) * kNumZ);
  {
    RawMatrixHolder V(N, P);
    {
      RawMatrixHolder Y(N, P);
      gather(band, parentBand, g, useParent, Y);
      multiply(SQinv, Y, V, N, N, P);
    }
    clearMatrix(parentBand);
    likelihoods_and_means(V, N, P, z, lambda, m, lk, mu);
  }

  {
    std::vector<float*> rows(P);
    for (int p = 0; p < P; ++p) rows[p] = &lk[static_cast<size_t>(p) * kNumZ];
    boundary_handling(band, rows.data(), z.data(), blockSize, kNumZ, signalVariance, noiseVariance);
  }

  int p = 0;
  for (int j = g.hx; j <= g.W - g.hx - 1; ++j)
    for (int i = g.hy; i <= g.H - g.hy - 1; ++i, ++p)
      band[i][j] = select_estimate(&lk[static_cast<size_t>(p) * kNumZ],
                                   &mu[static_cast<size_t>(p) * kNumZ], mode);
}
