// The product-of-Gaussian-factors arithmetic of the subband estimator's positions, kept as the
// reference the library's log-domain kernel is measured against: per position and z value the
// likelihood g_t * prod_k exp(-v_k^2 / (2(1 + z_t*lambda_k))) as floats rounded after every
// factor (13 * N exponentials), the conditional means summed in float, and the estimate taken
// from the prior-weighted float likelihoods. It reads the band model the library builds.
#ifndef PYRCLEAN_TESTS_SUPPORT_GSM_REFERENCE_H
#define PYRCLEAN_TESTS_SUPPORT_GSM_REFERENCE_H

#include "denoise/gsm.h"


namespace testing_support {

using namespace pyrclean;

// First index of the largest of n values: strict '>' scan from index 0, so ties keep the lower
// index and a NaN is never taken; 0 when n <= 1. The pick rule of the library's kernel.
template <class T>
int first_max_index(const T* values, int n) {
  int best = 0;
  for (int t = 1; t < n; ++t)
    if (values[t] > values[best]) best = t;
  return best;
}

// What the reference decided at one position, with the exact log-likelihoods around it.
struct ReferencePick {
  int chosen = 0;            // the z index whose conditional mean the most probable rule takes
  bool underflowed = false;  // every float likelihood of the position is 0
  double top = 0.0;          // the largest log-likelihood, sum_k -v_k^2/(2(1+z*lambda_k)) -
  double second = 0.0;       //   0.5 sum_k ln(1+z*lambda_k) in double, and the second largest
};

// The estimate of a position from its 13 float likelihoods and conditional means: weighted by the
// prior 0.07692308f; PositionRule::map the mean at the first index of the largest weighted likelihood
// (0 + sum_t mu_t*w_t in float, w one-hot); PositionRule::posterior and PositionRule::log_posterior
// sum_t mu_t*(Lw_t/W) in double, where W = sum_t Lw_t is 0 or not finite the MAP value.
float reference_select_estimate(const float* likelihoods, const float* means, PositionRule rule);

// A GsmPositionsFunction: the positions of columns [firstColumn, endColumn) as the product form
// computes them; selected[p] is the first index of the largest unweighted float likelihood. With
// picks non-null, picks[p - firstColumn*nv] receives the position's ReferencePick.
void reference_band_positions(const GsmBandModel& model, const PlaneView& band,
                              const PlaneView& parent, int firstColumn, int endColumn,
                              PositionRule rule, float* estimates, unsigned char* selected,
                              ReferencePick* picks);
void reference_band_positions(const GsmBandModel& model, const PlaneView& band,
                              const PlaneView& parent, int firstColumn, int endColumn,
                              PositionRule rule, float* estimates, unsigned char* selected);

}  // namespace testing_support


#endif
