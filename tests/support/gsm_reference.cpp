/*
 * Works through a range of columns one position at a time, by direct multiplication over the z
 * values. The model's tables are built once per call; each position gathers its neighbourhood y,
 * projects it to v with SQinv, and accumulates float likelihoods and conditional means over k. The
 * selection function turns these into the estimate, while a parallel sum of logs in double serves
 * only the optional picks.
 */
#include "tests/support/gsm_reference.h"

#include <cmath>
#include <vector>


namespace testing_support {

namespace {

constexpr float kPrior = 0.07692308f;  // the float nearest to 1/13

// The per-band tables of the product form, [k * 13 + t].
struct ProductTables {
  std::vector<float> lz, denominator;
  float norm[kNumZ];
  std::vector<double> halfLog;  // 0.5 * ln(1 + z_t*lambda_k) in double, for the picks
};

ProductTables product_tables(const GsmBandModel& model) {
  const int N = model.g.N;
  ProductTables tb;
  tb.lz.resize(static_cast<size_t>(N) * kNumZ);
  tb.denominator.resize(tb.lz.size());
  tb.halfLog.resize(tb.lz.size());
  for (int t = 0; t < kNumZ; ++t) {
    // prod_k (1 + z_t*lambda_k)^(-1/2), each factor in double, rounded to float after each.
    float g = 1.0f;
    for (int k = 0; k < N; ++k) {
      const size_t kt = static_cast<size_t>(k) * kNumZ + t;
      // This product is rounded to float, whereas halfLog multiplies in double, so the logs do not
      // inherit the rounding.
      tb.lz[kt] = model.z[t] * model.lambda[k];
      tb.denominator[kt] = 1.0f + tb.lz[kt];
      const double a = tb.lz[kt];
      g = static_cast<float>(g * (1.0 / std::sqrt(1.0 + a)));
      tb.halfLog[kt] = 0.5 * std::log1p(static_cast<double>(model.z[t]) * model.lambda[k]);
    }
    tb.norm[t] = g;
  }
  return tb;
}

}  // namespace

float reference_select_estimate(const float* likelihoods, const float* means, PositionRule rule) {
  float weighted[kNumZ];
  for (int t = 0; t < kNumZ; ++t) weighted[t] = likelihoods[t] * kPrior;
  const int best = first_max_index(weighted, kNumZ);
  if (rule != PositionRule::map) {
    double total = 0.0;
    for (int t = 0; t < kNumZ; ++t) total += weighted[t];
    // When every weighted likelihood has underflowed, total is 0 and dividing by it would give
    // NaN. Control then falls through to the one-hot sum, where best is 0 and the result comes
    // from means[0].
    if (total != 0.0 && std::isfinite(total)) {
      double sum = 0.0;
      for (int t = 0; t < kNumZ; ++t) sum += means[t] * (weighted[t] / total);
      return static_cast<float>(sum);
    }
  }
  float sum = 0.0f;
  // Not the same as returning means[best]: an infinite or NaN mean at another index turns the
  // whole sum into NaN.
  for (int t = 0; t < kNumZ; ++t) sum += means[t] * (t == best ? 1.0f : 0.0f);
  return sum;
}

void reference_band_positions(const GsmBandModel& model, const PlaneView& band,
                              const PlaneView& parent, int firstColumn, int endColumn,
                              PositionRule rule, float* estimates, unsigned char* selected,
                              ReferencePick* picks) {
  const BlockGeometry& g = model.g;
  const int N = g.N;
  const ProductTables tb = product_tables(model);
  std::vector<float> y(N), v(N);
  for (int c = firstColumn; c < endColumn; ++c) {
    const int j = c + g.hx;
    for (int r = 0; r < g.nv; ++r) {
      const int i = r + g.hy;
      for (int l = 0; l < g.B; ++l) y[l] = band.at(i + g.dy[l], j + g.dx[l]);
      if (model.useParent) y[N - 1] = parent.at(i, j);
      for (int k = 0; k < N; ++k) {
        float sum = 0.0f;
        for (int l = 0; l < N; ++l) sum += model.kernel.SQinv[static_cast<size_t>(k) * N + l] * y[l];
        v[k] = sum;
      }
      float likelihoods[kNumZ], means[kNumZ];
      double logs[kNumZ];
      for (int t = 0; t < kNumZ; ++t) {
        likelihoods[t] = tb.norm[t];
        means[t] = 0.0f;
        logs[t] = 0.0;
        for (int k = 0; k < N; ++k) {
          const size_t kt = static_cast<size_t>(k) * kNumZ + t;
          const double numerator = (-0.5 * v[k]) * v[k];
          // Rounding after each factor lets the product reach 0 and stay there: starting from 1,
          // an exponent of -110 gives about 1.7e-48, below the smallest float.
          likelihoods[t] = static_cast<float>(likelihoods[t] * std::exp(numerator / tb.denominator[kt]));
          const float q = v[k] * tb.lz[kt];
          // Shrinks v_k by z*lambda / (1 + z*lambda) before m weights it: with z*lambda = 3, three
          // quarters of v_k remains.
          means[t] = static_cast<float>(means[t] + (q / (tb.lz[kt] + 1.0)) *
                                                       static_cast<float>(model.kernel.m[k]));
          logs[t] += numerator / (1.0 + static_cast<double>(model.z[t]) * model.lambda[k]) -
                     tb.halfLog[kt];
        }
      }
      const size_t p = static_cast<size_t>(c) * g.nv + r;
      selected[p] = static_cast<unsigned char>(first_max_index(likelihoods, kNumZ));
      estimates[p] = reference_select_estimate(likelihoods, means, rule);
      if (!picks) continue;
      float weighted[kNumZ];
      for (int t = 0; t < kNumZ; ++t) weighted[t] = likelihoods[t] * kPrior;
      ReferencePick& pick = picks[p - static_cast<size_t>(firstColumn) * g.nv];
      // Can differ from selected, because the prior may push the tiniest likelihoods to 0. If only
      // index 5 holds 1.4e-45 and the rest are 0, selected is 5 but chosen is 0.
      pick.chosen = first_max_index(weighted, kNumZ);
      pick.underflowed = true;
      for (int t = 0; t < kNumZ; ++t) pick.underflowed = pick.underflowed && weighted[t] == 0.0f;
      const int top = first_max_index(logs, kNumZ);
      pick.top = logs[top];
      // Only the index top is skipped below, so a tie for the largest value leaves second equal to
      // top, a margin of 0.
      pick.second = -HUGE_VAL;
      for (int t = 0; t < kNumZ; ++t)
        if (t != top && logs[t] > pick.second) pick.second = logs[t];
    }
  }
}

void reference_band_positions(const GsmBandModel& model, const PlaneView& band,
                              const PlaneView& parent, int firstColumn, int endColumn,
                              PositionRule rule, float* estimates, unsigned char* selected) {
  reference_band_positions(model, band, parent, firstColumn, endColumn, rule, estimates, selected,
                           nullptr);
}

}  // namespace testing_support

