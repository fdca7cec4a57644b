// The BLS-GSM estimator of one subband: the band model (covariances, joint diagonalisation of
// signal and noise, the z grid tables), the per-position likelihoods and conditional means over
// the 13 values of z, the border gain and the write-back of the estimates.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "denoise/gsm.h"
#include "denoise/smallmat.h"

namespace {

constexpr int kLanes = kZLanes;
constexpr float kPrior = 0.07692308f;  // the float nearest to 1/13

// Mean of the B spatial diagonal entries (the parent entry excluded), summed in float.
float spatial_variance(const SmallMatrix& C, int B) {
  float sum = 0.0f;
  for (int l = 0; l < B; ++l) sum += C(l, l);
  return sum / static_cast<float>(B);
}

// inverse = A^-1 when A is usable: every entry finite and minv finds it regular. symroot gives a
// NaN column for a rounding-negative eigenvalue of a rank-deficient noise covariance (very narrow
// bands give one); minv does not see NaN as singular, and the NaN would reach every coefficient.
bool invert(const SmallMatrix& A, SmallMatrix& inverse) {
  for (int r = 0; r < A.rows(); ++r)
    for (int c = 0; c < A.cols(); ++c)
      if (!std::isfinite(A(r, c))) return false;
  return minv(A, inverse) == 0;
}

// Whitens the noise and diagonalises the whitened signal covariance: S*S^T = C_w,
// C_x = C_y - C_w made semidefinite, Q*Lambda*Q^T = S^-1*C_x*S^-T. Writes (SQ)^-1 (row-major),
// the clipped eigenvalues and row c0 of SQ. False when S or SQ cannot be inverted.
bool signal_basis(const SmallMatrix& Cw, const SmallMatrix& Cy, int c0,
                  std::vector<float>& SQinv, std::vector<float>& lambda, std::vector<float>& m) {
  const int N = Cw.rows();
  const SmallMatrix S = symroot(Cw);
  SmallMatrix Sinv;
  if (!invert(S, Sinv)) return false;

  SmallMatrix Cx(N, N);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) Cx(r, c) = Cy(r, c) - Cw(r, c);
  Make_SemiDefinite(Cx);

  SmallMatrix Q, Lambda;
  eigen(multiply(multiply(Sinv, Cx), transp(Sinv)), Q, Lambda);
  for (int k = 0; k < N; ++k) {
    const float ev = Lambda(k, k);
    lambda[k] = ev * (ev > 0.0f ? 1.0f : 0.0f);
  }

  const SmallMatrix SQ = multiply(S, Q);
  SmallMatrix inverse;
  if (!invert(SQ, inverse)) return false;
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) SQinv[r * N + c] = inverse(r, c);
  for (int k = 0; k < N; ++k) m[k] = SQ(c0, k);
  return true;
}

// The z grid and the tables of z_t * lambda_k that every position uses.
void z_tables(GsmBandModel& model, const std::vector<float>& lambda) {
  const int N = model.g.N;
  // z_t = exp(l_t), l_0 = -20.5, step 2: l held as float, exp in double, stored as float.
  float ell = -20.5f;
  for (int t = 0; t < kNumZ; ++t, ell += 2.0f)
    model.z[t] = static_cast<float>(std::exp(static_cast<double>(ell)));

  // Tables of kLanes entries per k: the padding (t >= 13) has lz 0 and denominator 1, and is
  // computed alongside but never used.
  model.lz.assign(static_cast<size_t>(N) * kLanes, 0.0f);
  model.denominator.assign(static_cast<size_t>(N) * kLanes, 1.0f);
  model.repeats.assign(static_cast<size_t>(N) * kLanes, 1);
  for (int k = 0; k < N; ++k)
    for (int t = 0; t < kNumZ; ++t) {
      const size_t kt = static_cast<size_t>(k) * kLanes + t;
      model.lz[kt] = model.z[t] * lambda[k];
      model.denominator[kt] = 1.0f + model.lz[kt];
      // The exponent of the likelihood depends on t only through this float denominator, so an
      // equal one (small z_t * lambda_k rounds 1 + a to 1) gives the same exponential.
      model.repeats[kt] = t > 0 && model.denominator[kt] == model.denominator[kt - 1];
    }

  // prod_k (1 + z_t*lambda_k)^(-1/2), in double per factor and rounded after each factor (the
  // padding lanes come out 1), and for the log-domain rule 1 + z_t*lambda_k and half its
  // logarithm in double.
  model.logDenominator.assign(static_cast<size_t>(N) * kLanes, 1.0);
  model.halfLog.assign(static_cast<size_t>(N) * kLanes, 0.0);
  for (int t = 0; t < kLanes; ++t) {
    float g = 1.0f;
    for (int k = 0; k < N; ++k) {
      const size_t kt = static_cast<size_t>(k) * kLanes + t;
      const double a = model.lz[kt];
      g = static_cast<float>(g * (1.0 / std::sqrt(1.0 + a)));
      model.logDenominator[kt] = 1.0 + a;
      model.halfLog[kt] = 0.5 * std::log(1.0 + a);
    }
    model.norm[t] = g;
  }
}

// The conditional mean's term of direction k for one z, (v_k*lz / (lz + 1.0)) * m_k added in
// double and rounded: the same floats in every mode.
inline float add_mean_term(float mean, float vk, float lz, float mk) {
  const float q = vk * lz;
  return static_cast<float>(mean + (q / (lz + 1.0)) * mk);
}

}  // namespace

// With l* = l[first_max_index(l)], e_t = exp(l_t - l*), W = sum_t e_t in t order: sum_t
// mu_t*(e_t/W), all in double, rounded to float. The largest term is exp(0) = 1, so W >= 1
// whatever the offset; W is not finite only for a NaN log-likelihood.
float log_posterior_estimate(const double* logLikelihoods, const float* means) {
  const int best = first_max_index(logLikelihoods, kNumZ);
  double weights[kNumZ];
  double total = 0.0;
  for (int t = 0; t < kNumZ; ++t) {
    weights[t] = std::exp(logLikelihoods[t] - logLikelihoods[best]);
    total += weights[t];
  }
  if (!std::isfinite(total)) return means[best];
  double sum = 0.0;
  for (int t = 0; t < kNumZ; ++t) sum += means[t] * (weights[t] / total);
  return static_cast<float>(sum);
}

// The likelihoods weighted by the prior kPrior in float. map: the first largest weighted one t*
// (strict '>' scan), summed as 0 + sum_t mu_t*w_t in float with w the one-hot weight of t*.
// posterior: sum_t mu_t*(Lw_t/W), W = sum_t Lw_t, in double, rounded to float.
float select_estimate(const float* likelihoods, const float* means, PositionRule rule) {
  float weighted[kNumZ];
  for (int t = 0; t < kNumZ; ++t) weighted[t] = likelihoods[t] * kPrior;
  const int best = first_max_index(weighted, kNumZ);
  if (rule == PositionRule::posterior) {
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

SmallMatrix gsm_noise_covariance(const PlaneView& noise, const PlaneView& noiseParent,
                                 const int* blockSize, int useParent) {
  const BlockGeometry g = block_geometry(*noise.plane, blockSize, useParent);
  if (g.nv < 1 || g.nh < 1) return {};
  return cov_view(noise, noiseParent, blockSize, useParent);
}

GsmBandModel gsm_band_model(const PlaneView& band, const PlaneView& parent,
                            const SmallMatrix& noiseCovariance, const int* blockSize,
                            int useParent) {
  GsmBandModel model;
  model.g = block_geometry(*band.plane, blockSize, useParent);
  model.useParent = useParent;
  const BlockGeometry& g = model.g;
  if (g.nv < 1 || g.nh < 1) return model;
  const int N = g.N;
  if (noiseCovariance.rows() != N || noiseCovariance.cols() != N)
    throw std::invalid_argument("gsm_band_model: the noise covariance is not N x N");

  const SmallMatrix& Cw = noiseCovariance;
  const SmallMatrix Cy = cov_view(band, parent, blockSize, useParent);
  model.noiseVariance = spatial_variance(Cw, g.B);
  const float d = spatial_variance(Cy, g.B) - model.noiseVariance;
  model.signalVariance = d * (d > 0.0f ? 1.0f : 0.0f);

  // Without a usable noise root there is no noise model to denoise against.
  std::vector<float> lambda(N);
  model.SQinv.assign(static_cast<size_t>(N) * N, 0.0f);
  model.m.assign(N, 0.0f);
  if (!signal_basis(Cw, Cy, g.c0, model.SQinv, lambda, model.m)) return model;
  z_tables(model, lambda);
  model.usable = true;
  return model;
}

// Cloned for wider vector units, chosen at load time: the lanes over t then hold 4 or 8 doubles.
// Per position p = c*nv + r: the neighbourhood vector y, v = (SQ)^-1 y, then for the 13 values
// of z in grid order the likelihoods and conditional means. With log_posterior the
// log-likelihoods l_t = sum_k ((-0.5*v_k)*v_k / (1 + a_kt) - 0.5*ln(1 + a_kt)), a_kt =
// z_t*lambda_k (float product), 1 + a_kt, the quotient and the half logarithm in double, each
// k's quotient minus its half logarithm added in k order from 0: 13 exponentials per position
// instead of 13*N, and no underflow. The conditional means are the same for every rule.
// Vector and scalar IEEE operations round alike, so every clone computes the same floats.
__attribute__((target_clones("avx512f", "avx2", "default")))
void gsm_band_positions(const GsmBandModel& model, const PlaneView& band, const PlaneView& parent,
                        int firstColumn, int endColumn, PositionRule rule, float* estimates,
                        unsigned char* selected) {
  const BlockGeometry& g = model.g;
  const int N = g.N;
  std::vector<float> y(N), v(N);
  // Per k and t the exponential of the likelihood factor; the padding lanes stay 1.
  std::vector<double> ex(static_cast<size_t>(N) * kLanes, 1.0);
  double quotients[kLanes], logs[kLanes];
  float likelihoods[kLanes], means[kLanes];
  for (int c = firstColumn; c < endColumn; ++c) {
    const int j = c + g.hx;
    for (int r = 0; r < g.nv; ++r) {
      const int i = r + g.hy;
      for (int l = 0; l < g.B; ++l) y[l] = band.at(i + g.dy[l], j + g.dx[l]);
      if (model.useParent) y[N - 1] = parent.at(i, j);
      // v = (SQ)^-1 * y, each sum in float from 0 in ascending order.
      for (int k = 0; k < N; ++k) {
        float sum = 0.0f;
        for (int l = 0; l < N; ++l) sum += model.SQinv[static_cast<size_t>(k) * N + l] * y[l];
        v[k] = sum;
      }
      const size_t p = static_cast<size_t>(c) * g.nv + r;
      if (rule == PositionRule::log_posterior) {
        // l_t = sum_k (((-0.5*v_k)*v_k) / (1.0 + lz) - 0.5*ln(1.0 + lz)) in double, and the same
        // conditional means as below; k runs in order for each t, the t are independent lanes.
        for (int t = 0; t < kLanes; ++t) {
          logs[t] = 0.0;
          means[t] = 0.0f;
        }
        for (int k = 0; k < N; ++k) {
          const float vk = v[k];
          const float mk = model.m[k];
          const double numerator = (-0.5 * vk) * vk;
          const float* lz = &model.lz[static_cast<size_t>(k) * kLanes];
          const double* denominator = &model.logDenominator[static_cast<size_t>(k) * kLanes];
          const double* halfLog = &model.halfLog[static_cast<size_t>(k) * kLanes];
          for (int t = 0; t < kLanes; ++t) {
            logs[t] += numerator / denominator[t] - halfLog[t];
            means[t] = add_mean_term(means[t], vk, lz[t], mk);
          }
        }
        selected[p] = static_cast<unsigned char>(first_max_index(logs, kNumZ));
        estimates[p] = log_posterior_estimate(logs, means);
        continue;
      }
      // exp(((-0.5*v_k)*v_k) / (1 + z_t*lambda_k)) in double, the denominator summed in float.
      for (int k = 0; k < N; ++k) {
        const double numerator = (-0.5 * v[k]) * v[k];
        const float* denominator = &model.denominator[static_cast<size_t>(k) * kLanes];
        const unsigned char* repeats = &model.repeats[static_cast<size_t>(k) * kLanes];
        double* e = &ex[static_cast<size_t>(k) * kLanes];
        for (int t = 0; t < kLanes; ++t) quotients[t] = numerator / denominator[t];
        for (int t = 0; t < kNumZ; ++t) e[t] = repeats[t] ? e[t - 1] : std::exp(quotients[t]);
      }
      // For every t: the likelihood g_t * prod_k exp(...), rounded to float after every factor,
      // and the conditional mean sum_k (v_k*lz / (lz + 1.0)) * m_k, rounded after every term;
      // k runs in order for each t, the t are independent lanes.
      for (int t = 0; t < kLanes; ++t) {
        likelihoods[t] = model.norm[t];
        means[t] = 0.0f;
      }
      for (int k = 0; k < N; ++k) {
        const float vk = v[k];
        const float mk = model.m[k];
        const float* lz = &model.lz[static_cast<size_t>(k) * kLanes];
        const double* e = &ex[static_cast<size_t>(k) * kLanes];
        for (int t = 0; t < kLanes; ++t) {
          likelihoods[t] = static_cast<float>(likelihoods[t] * e[t]);
          means[t] = add_mean_term(means[t], vk, lz[t], mk);
        }
      }
      selected[p] = static_cast<unsigned char>(first_max_index(likelihoods, kNumZ));
      estimates[p] = select_estimate(likelihoods, means, rule);
    }
  }
}

void gsm_band_finish(Plane& band, const GsmBandModel& model, const float* estimates,
                     const unsigned char* selected) {
  const BlockGeometry& g = model.g;
  int blockSize[2] = {g.br, g.bc};
  boundary_handling(band, selected, model.z, blockSize, model.signalVariance, model.noiseVariance);
  size_t p = 0;
  for (int j = g.hx; j <= g.W - g.hx - 1; ++j)
    for (int i = g.hy; i <= g.H - g.hy - 1; ++i, ++p) band(i, j) = estimates[p];
}
