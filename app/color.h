// color.h - the opponent colour transform applied around the denoising of colour images.
//
// WHAT IT DOES
//   ColorTransform(channels, nx, ny, flag) transforms channels 0, 1, 2 in place over rows
//   0..ny-1 and columns 0..nx-1. flag 1 (forward) takes R, G, B to the orthonormal opponent space
//     o0 = a*R + a*G + a*B,  o1 = b*R + 0*G + (-b)*B,  o2 = c*R + (-d)*G + c*B
//   with a = 1/sqrt3, b = 1/sqrt2, c = 1/sqrt6, d = 2/sqrt6 as the nearest floats; flag -1 is the
//   inverse (the transpose), R = b*o1 + a*o0 + c*o2, G = 0*o1 + a*o0 + (-d)*o2,
//   B = (-b)*o1 + a*o0 + c*o2. Sums are formed left to right in float and the zero terms are
//   part of them (an infinite or NaN input propagates). Because the matrix is orthonormal, white
//   noise of deviation sigma stays white noise of deviation sigma in every transformed channel.
//
// FAILURE
//   Any other flag writes "Error: ColorTransform flag should be 1 (forward) or -1 (inverse). "
//   and a line end to `messages` (standard output unless told otherwise) and changes nothing.
//   The list must hold at least three planes of at least ny x nx; that is the caller's to respect.
#ifndef PYRCLEAN_APP_COLOR_H
#define PYRCLEAN_APP_COLOR_H

#include <cstdio>

#include "plane/plane.h"

void ColorTransform(MatrixList& channels, int nx, int ny, int flag, FILE* messages = stdout);

#endif
