// dct_wiener.h - a second denoising stage: empirical Wiener filtering of 8 x 8 DCT blocks with a
// pilot estimate.
//
// For every 8 x 8 block at stride 1, the orthonormal 2-D DCT-II of the noisy block Y and of the
// pilot block P: each AC coefficient is shrunk by G = P^2 / (P^2 + sigma^2) (0 where that is
// 0/0), the DC coefficient is the pilot's (its gain P00/Y00, 1 where Y00 = 0); the block goes
// back and is added with the weight 1 / (sigma^2 * sum of the 64 squared gains + 1e-12), and
// each sample is its weighted sum over its summed weight. A block's arithmetic is float, the sums
// over the blocks double. The blocks are filtered several at a time as vector lanes on the widest
// instruction set the processor has; every instruction set gives the same bits.
#ifndef PYRCLEAN_DENOISE_DCT_WIENER_H
#define PYRCLEAN_DENOISE_DCT_WIENER_H

#include "plane/simd.h"
#include "plane/plane.h"

namespace pyrclean {

// out = the filtered plane (noisy: signal plus white noise of deviation sigma; pilot: a first
// estimate of the signal, the same shape). out may be noisy or pilot. A plane with fewer than 8
// rows or columns holds no block: out is then the pilot. threads bounds the block loop (0: the
// OpenMP default). NaN values propagate.
// Throws: std::invalid_argument for an empty noisy plane or a pilot of another shape, before out
// is touched; std::bad_alloc before the parallel passes (out then unchanged).
void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads);

// The same on the instruction set `target`, one that simd_targets() lists; the result does not
// depend on it.
void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads,
                SimdTarget target);

// The orthonormal 2-D DCT-II of an 8 x 8 block and its inverse (the DCT-III), row-major arrays of
// 64 floats, [u * 8 + v] the coefficient of row frequency u and column frequency v, with the
// basis D(k, n) = c_k cos(pi (2n + 1) k / 16), c_0 = sqrt(1/8), c_k = 1/2 otherwise, in float:
// the arithmetic the stage gives every block. Coefficient (0, 0) is 8 times the block mean.
void dct8x8_forward(const float block[64], float coefficients[64]);
void dct8x8_inverse(const float coefficients[64], float block[64]);

}  // namespace pyrclean

#endif
