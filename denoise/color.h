// color.h - the opponent colour transform applied around the denoising of colour images.
//
// ColorTransform(channels, nx, ny, direction) transforms channels 0, 1, 2 in place over rows
// 0..ny-1 and columns 0..nx-1. to_opponent takes R, G, B to the orthonormal opponent space
//   o0 = a*R + a*G + a*B,  o1 = b*R + 0*G + (-b)*B,  o2 = c*R + (-d)*G + c*B
// with a = 1/sqrt3, b = 1/sqrt2, c = 1/sqrt6, d = 2/sqrt6 as the nearest floats; to_rgb is the
// inverse (the transpose), R = b*o1 + a*o0 + c*o2, G = 0*o1 + a*o0 + (-d)*o2,
// B = (-b)*o1 + a*o0 + c*o2. Sums are formed left to right in float and the zero terms are part
// of them (an infinite or NaN input propagates). Because the matrix is orthonormal, white noise
// of deviation sigma stays white noise of deviation sigma in every transformed channel.
// Pre: the list holds at least three planes of at least ny x nx.
#ifndef PYRCLEAN_DENOISE_COLOR_H
#define PYRCLEAN_DENOISE_COLOR_H

#include <cstddef>

#include "plane/plane.h"

namespace pyrclean {

enum class ColorDirection { to_opponent, to_rgb };

void ColorTransform(PlaneList& channels, int nx, int ny, ColorDirection direction);

// The same on `count` samples of three planes given by their first samples (per sample, so the
// same floats as on the planes).
void ColorTransform(float* c0, float* c1, float* c2, std::size_t count, ColorDirection direction);

}  // namespace pyrclean

#endif
