// simd.h - what the library's vector code (the split transforms, the estimator's kernel, the DCT
// stage) shares: the instruction sets it is compiled for, the one picked at run time, and the GCC
// vector types it is written on once for all of them.
#ifndef PYRCLEAN_PLANE_SIMD_H
#define PYRCLEAN_PLANE_SIMD_H

#include <cstdint>
#include <vector>

namespace pyrclean {

// The instruction sets the vector code is compiled for.
enum class SimdTarget { baseline, avx2, avx512 };

// The instruction sets this processor can run, baseline first, the widest last.
std::vector<SimdTarget> simd_targets();

// The last of simd_targets(), found once.
SimdTarget widest_simd_target();

// Doubles in one vector of the target's unit: 2 (SSE2), 4 (AVX2), 8 (AVX-512).
constexpr int simd_doubles(SimdTarget target) {
  return target == SimdTarget::avx512 ? 8 : target == SimdTarget::avx2 ? 4 : 2;
}

// Vectors of W lanes, W = simd_doubles of the target a function is compiled for: D holds W
// doubles (one register), F W floats, F2 and D2 2W floats and doubles, I and U W 64-bit integers.
template <int W>
struct SimdLanes {
  typedef float F __attribute__((vector_size(W * sizeof(float))));
  typedef float F2 __attribute__((vector_size(2 * W * sizeof(float))));
  typedef double D __attribute__((vector_size(W * sizeof(double))));
  typedef double D2 __attribute__((vector_size(2 * W * sizeof(double))));
  typedef std::int64_t I __attribute__((vector_size(W * sizeof(std::int64_t))));
  typedef std::uint64_t U __attribute__((vector_size(W * sizeof(std::uint64_t))));
};

// The helpers on these vectors are always inlined into the function compiled for one target, so
// no vector crosses a call boundary whose ABI could differ between the targets.
#define PYRCLEAN_INLINE inline __attribute__((always_inline))

}  // namespace pyrclean

#endif
