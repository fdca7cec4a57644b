// sigma_estimate.h - the deviation of white Gaussian noise in an image, measured from the image.
//
// WHAT IT DOES
//   estimate_sigma(samples, nx, ny, nc) returns the noise deviation on the 0-255 scale of a
//   PlanarImage (nx*ny*nc floats, sample (x, y) of channel c at c*nx*ny + y*nx + x) with nc 1
//   (grey) or 3 (RGB) and finite samples (as the PNG reader gives them). Only the colour planes
//   are passed: an alpha plane is the caller's to leave out.
//
// THE METHOD
//   Haar details of every non-overlapping 2 x 2 block at even coordinates, samples p q / r s
//   (top row first), computed in double: horizontal ((p + q) - (r + s)) / 2, vertical
//   ((p - q) + (r - s)) / 2 and diagonal d = ((p - q) - (r - s)) / 2. White noise of deviation
//   sigma gives d the deviation sigma, and the median of |d| divided by 0.6744897501960817 (the
//   75th percentile of the standard normal) is then sigma. Smooth content cancels in d, but edges and texture do not: on a clean-looking
//   photograph the plain median overestimates a sigma of 5 by 30-40 %. So:
//     1. a block is eligible unless more than 1/8 of the samples of its 8 neighbouring blocks
//        (all colour channels) lie at or beyond 0 or 255: where the noise is clipped by the
//        0-255 range it has shrunk (a blown-out sky, a black border), and a flat clipped area
//        would otherwise look like the quietest part of the image;
//     2. its activity is the energy of the horizontal and vertical details over its 3 x 3 block
//        neighbourhood (6 x 6 samples), all channels summed;
//     3. the estimate is median |d| / 0.6745 over the 20 % eligible blocks of lowest activity,
//        or over all blocks when that share is fewer than 5 blocks.
//   For white Gaussian noise the four Haar coefficients of the blocks are independent, so a
//   choice made from the horizontal and vertical details and from the neighbours' samples does
//   not bias the block's diagonal details: pure noise still gives sigma, while the choice keeps
//   away from edges and texture. A last odd row or column takes no part.
//   Colour: the details are taken to the opponent colour space of the denoiser (an orthonormal
//   transform, so white RGB noise of deviation sigma is white noise of deviation sigma in every
//   opponent channel, which is the sigma the denoiser uses for all three), and the diagonal
//   details of all three opponent channels are pooled into one median. The two chroma channels
//   carry much less structure than any RGB channel, so the pool is less pulled up by texture
//   than the RGB channels would be, and three times the coefficients lower the median's scatter.
//   The clipping test looks at the RGB samples.
//
// RESULT AND FAILURE
//   The estimate (>= 0; 0 for an image without detail, such as a constant one), or -1 when the
//   image has no 2 x 2 block (a side under 2) or nc is not 1 or 3. The median is taken in double
//   over float magnitudes and the result is the same on every run. The samples are only read.
//   Throws std::bad_alloc when memory runs out (it needs about 16 bytes per pixel).
//   Thread-safe: no shared state.
#ifndef PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H
#define PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H

#include <cstddef>

double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc);

#endif
