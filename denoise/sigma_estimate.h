// sigma_estimate.h - the deviation of white Gaussian noise in an image, measured from the image.
//
// The median of the diagonal Haar details of the quietest blocks, divided by the 75th percentile
// of the standard normal: blocks next to clipped samples and blocks of high horizontal and
// vertical activity are left out, so edges and texture do not pull the estimate up; colour
// details are pooled in the denoiser's opponent colour space. The method in full is written
// next to its code (sigma_estimate.cpp).
#ifndef PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H
#define PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H

#include <cstddef>

namespace pyrclean {

// The noise deviation on the 0-255 scale of a planar image (nx*ny*nc floats, channel-major then
// row-major) of nc 1 (grey) or 3 (RGB) colour planes with finite samples (an alpha plane is the
// caller's to leave out): >= 0 (0 for an image without detail), or -1 when the image has no
// 2 x 2 block (a side under 2) or nc is not 1 or 3. The samples are only read.
// Throws: std::bad_alloc (about 16 bytes per pixel are needed).
double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc);

}  // namespace pyrclean

#endif
