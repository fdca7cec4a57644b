// dct_wiener.h - a second denoising stage: empirical Wiener filtering of 8 x 8 DCT blocks with a
// pilot estimate.
//
// WHAT GOES IN, WHAT COMES OUT
//   dct_wiener(noisy, pilot, sigma, out, threads)
//     noisy is a plane holding the signal plus white noise of deviation sigma; pilot is a first
//     estimate of the signal of the same shape (for instance the reconstruction of a denoising
//     pass). out receives the filtered plane, of the same shape (it is resized; it may be the
//     same object as noisy or pilot). For every 8 x 8 block at stride 1 (top-left corner (y, x)
//     for y = 0 .. rows-8, x = 0 .. cols-8, every position where the block fits):
//       1. Y = orthonormal 2-D DCT-II of the noisy block, P = that of the pilot block;
//       2. AC coefficient (u, v) != (0, 0): gain G = P^2 / (P^2 + sigma^2), coefficient G * Y;
//          where P^2 + sigma^2 is 0 (P = 0 with sigma = 0) G is 0, the value of the formula at
//          P = 0 for every sigma > 0;
//       3. DC coefficient: taken from the pilot, the coefficient is P00; its gain, which counts in
//          the weight, is P00 / Y00, or 1 where Y00 = 0;
//       4. the block is transformed back (inverse DCT) and added to the output with the weight
//          w = 1 / (sigma^2 * sum of the 64 squared gains + 1e-12); the weight is also summed
//          per sample.
//     Each output sample is its weighted sum divided by its summed weight. Every sample lies in at
//     least one block, so nothing is left unweighted. Planes with fewer than 8 rows or columns
//     hold no block: out is then a copy of the pilot.
//     threads: OpenMP threads for the block loop; 0 or less = the runtime's default. The result
//     is bit-identical for every thread count.
//   dct8x8_forward(block, coefficients) / dct8x8_inverse(coefficients, block)
//     The orthonormal 2-D DCT-II of an 8 x 8 block and its inverse (the DCT-III), row-major
//     arrays of 64 doubles, [u * 8 + v] the coefficient of row frequency u and column frequency
//     v. Separable with the 8 x 8 basis matrix D(k, n) = c_k cos(pi (2n + 1) k / 16),
//     c_0 = sqrt(1/8), c_k = 1/2 otherwise: forward along each row (over columns) first, then
//     along each column; inverse in the reverse order with D transposed. Each 8-point transform
//     uses the even-odd split of D (row k is symmetric about its middle for even k, antisymmetric
//     for odd k): 32 multiplications instead of 64. Coefficient (0, 0) is 8 times the block mean.
//     Exposed for tests and for any other blockwise stage.
//
// PRECISION AND ORDER
//   Samples are read as float and the result is stored as float, rounded once per sample.
//   Everything in between is double: the DCT basis, the transforms (forward: the 4 sums and 4
//   differences of mirrored samples, then each coefficient as a 4-term sum in ascending order;
//   inverse: an even and an odd 4-term sum per mirrored pair, added and subtracted), the gains,
//   the sum of squared gains (DC first, then the AC coefficients in row-major order), the
//   weight, the weighted sums and the final division. Blocks are added in a fixed
//   order: strips of 8 block rows, blocks of a strip row by row, left to right; the strips run
//   in two passes, the even-numbered strips first and the odd-numbered ones after. A strip
//   touches 15 sample rows and two strips of one pass never share a row, so each pass runs its
//   strips in parallel on the shared accumulators without races, and the order in which every
//   sample receives its terms does not depend on the thread count or the schedule.
//
// OWNERSHIP, FAILURE AND THREADS
//   The caller owns the planes; the accumulators (two doubles per sample) are local to the call.
//   An empty plane, a row of another length, or a pilot of another shape than noisy throws
//   std::invalid_argument before out is touched. A failed allocation throws std::bad_alloc before
//   the parallel passes start (nothing inside them allocates); out is then unchanged. sigma is
//   used as sigma^2; NaN values propagate. Reentrant; called inside a parallel region, the loop
//   nests as the OpenMP runtime allows, with the same result.
#ifndef PYRCLEAN_DENOISE_DCT_WIENER_H
#define PYRCLEAN_DENOISE_DCT_WIENER_H

#include "plane/plane.h"

void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads);

void dct8x8_forward(const double block[64], double coefficients[64]);
void dct8x8_inverse(const double coefficients[64], double block[64]);

#endif
