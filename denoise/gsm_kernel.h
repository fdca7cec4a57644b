// gsm_kernel.h - the per-position arithmetic of the subband estimator: from a band's tables and
// the neighbourhood vectors of a run of interior positions, the estimate of every centre
// coefficient and the index of its most probable z.
//
// Everything that depends only on the band (the 13 x N tables of 1/(1 + z_t*lambda_k) and
// z_t*lambda_k/(1 + z_t*lambda_k), the normalisation -0.5*sum_k ln(1 + z_t*lambda_k)) is computed
// once per band by gsm_kernel_tables; a position then costs its projection onto the band's basis
// (N^2 multiply-adds in float), 13 x N multiply-adds for its log-likelihoods, and either one
// conditional mean (map: likelihoods and mean in double) or 13 conditional means and 13
// exponentials (the posterior rule: everything in float). Positions are processed as vector
// lanes: the floats on the unit's full width, the doubles on half as many lanes. The instruction
// set is picked at run time (AVX-512, AVX2, or plain x86-64); every path performs the same IEEE
// operations in the same order, with its own exponential built from them (no fused multiply-add,
// no library exp), so all paths give the same bits, and a position's result does not depend on
// its neighbours in the run.
#ifndef PYRCLEAN_DENOISE_GSM_KERNEL_H
#define PYRCLEAN_DENOISE_GSM_KERNEL_H

#include <cstddef>
#include <vector>

#include "denoise/method.h"
#include "plane/simd.h"

namespace pyrclean {

// Values on the z grid.
constexpr int kNumZ = 13;
// The largest neighbourhood size N the kernel takes.
constexpr int kMaxNeighbourhood = 16;

// What the kernel needs of one band. The prior weights of the 13 z values are equal, so the
// log-posterior is the log-likelihood up to a common constant and never enters.
struct GsmKernelTables {
  int N = 0;
  std::vector<float> SQinv;       // N x N row-major: (SQ)^-1, the projection onto the basis
  std::vector<double> m;          // N: row c0 of SQ, the centre coefficient's row of the basis
  std::vector<double> inverse;    // [t*N + k] = 1/(1 + z_t*lambda_k)
  std::vector<double> gain;       // [t*N + k] = z_t*lambda_k/(1 + z_t*lambda_k)
  std::vector<double> logNorm;    // [t] = -0.5 * sum_k ln(1 + z_t*lambda_k)
};

// The tables of a band from its z grid (13 values), its clipped eigenvalues lambda (N values, none
// negative), (SQ)^-1 (N x N row-major) and row c0 of SQ. z_t*lambda_k is formed in double from
// the floats. Pre: the vectors have those sizes. N outside 1 .. 16 throws std::invalid_argument.
GsmKernelTables gsm_kernel_tables(const float* z, const std::vector<float>& lambda,
                                  const std::vector<float>& SQinv, const std::vector<float>& m);

// Estimates `count` positions. y holds their neighbourhood vectors as N rows of `stride` floats:
// element l of position q at y[l*stride + q] (stride >= count). Per position:
//   v_k = sum_l SQinv[k][l]*y_l in float (from 0, l ascending), then
//   l_t = logNorm_t + sum_k ((-0.5*v_k)*v_k)*inverse[t][k]          (k ascending)
//   t* = first index of the largest l_t (strict '>' scan: ties keep the lower index, NaN is never
//        taken); selected[q] = t*.
//   PositionRule::map, in double (v_k widened): l_t and t* as above, estimates[q] = float(mu_t*),
//        mu_t = sum_k (m_k*v_k)*gain[t][k] (k ascending).
//   PositionRule::posterior and log_posterior (one rule), in float: l_t and t* as above from
//        float(logNorm_t) and float(inverse[t][k]), the means
//        mu_t = sum_k (float(m_k)*v_k)*float(gain[t][k]) (k ascending), the weights
//        e_t = exp(l_t - l_t*) (e_t* = 1, so the sum W >= 1 and nothing underflows as a whole),
//        estimates[q] = (sum_t e_t*mu_t) / W, sums in t order; where W is not finite (a NaN or
//        infinite input, or a square of v beyond the float range), map's estimate and t*. exp
//        has a relative error below 3e-7 and returns 0 below -87.
// target picks the instruction set; one the processor lacks must not be asked for (see
// simd_targets). Thread-safe: reads only its arguments.
void gsm_estimate_positions(const GsmKernelTables& tables, const float* y, int count, int stride,
                            PositionRule rule, float* estimates, unsigned char* selected,
                            SimdTarget target);

// The same on the widest instruction set this processor has.
void gsm_estimate_positions(const GsmKernelTables& tables, const float* y, int count, int stride,
                            PositionRule rule, float* estimates, unsigned char* selected);

// The same with element l of position q at y[offsets[l] + q] (N offsets): the neighbourhoods
// read where they lie, such as in runs of a band's columns, with the same results.
void gsm_estimate_positions(const GsmKernelTables& tables, const float* y,
                            const std::ptrdiff_t* offsets, int count, PositionRule rule,
                            float* estimates, unsigned char* selected, SimdTarget target);
void gsm_estimate_positions(const GsmKernelTables& tables, const float* y,
                            const std::ptrdiff_t* offsets, int count, PositionRule rule,
                            float* estimates, unsigned char* selected);

}  // namespace pyrclean

#endif
