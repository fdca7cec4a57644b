/*
 * Queries the processor at run time and lists its vector instruction sets.
 */
#include "plane/simd.h"

namespace pyrclean {

std::vector<SimdTarget> simd_targets() {
  std::vector<SimdTarget> targets = {SimdTarget::baseline};
  __builtin_cpu_init();
  // The checks run narrow to wide, since widest_simd_target() takes back().
  if (__builtin_cpu_supports("avx2")) targets.push_back(SimdTarget::avx2);
  if (__builtin_cpu_supports("avx512f")) targets.push_back(SimdTarget::avx512);
  return targets;
}

SimdTarget widest_simd_target() {
  static const SimdTarget widest = simd_targets().back();
  return widest;
}

}  // namespace pyrclean
