// fft.h - the FFT layer over FFTW 3 single precision.
//
// WHAT GOES IN, WHAT COMES OUT
//   Real plane  a flat row-major array of rows*cols floats, element (row, col) at row*cols + col.
//   Spectrum    a flat row-major array of rows*cols fftwf_complex samples (real part, then
//               imaginary part), never shifted: sample (0, 0) is the zero frequency, row index k
//               stands for 2*pi*k/rows when k < rows/2 and 2*pi*k/rows - 2*pi otherwise, columns
//               likewise. Sizes are passed columns first, then rows.
//
//   do_fft(out, in, cols, rows)   forward DFT of a real plane, unscaled (sign -1).
//   do_ifft(in, out, cols, rows)  inverse DFT (sign +1); out[k] = real part of sample k divided by
//                                 float(rows*cols) in float. Imaginary parts are dropped.
//   do_fft(out, plane) / do_ifft(in, plane)
//                                 the same on a Plane (do_ifft writes into the plane's existing
//                                 shape): the flat forms on its samples.
//   pointwise_complexfloat_multiplication(out, in, filter, n)
//                                 out[k] = (in[k].re * filter[k], in[k].im * filter[k]) for k < n;
//                                 out may be in (in-place product). Returns out, or null without
//                                 writing anything when in, filter or out is null.
//   ifft2(out, in)                inverse DFT of the real values of in (imaginary parts 0), each
//                                 result divided by rows*cols; written into out, which must
//                                 already have exactly the shape of in.
//   fftshift(m)                   in place: new m[i][j] = old m[(i + ceil(rows/2)) % rows]
//                                 [(j + ceil(cols/2)) % cols]; the zero frequency moves to
//                                 (rows/2, cols/2). Self-inverse for even sizes. Empty m: no-op.
//
//   A forward transform followed by an inverse of the same size returns the plane to float
//   rounding.
//
// HOW EVERY TRANSFORM RUNS
//   Complex to complex and out of place, also on real data. Plans (fftwf_plan_dft_2d, rows as
//   the slow dimension, FFTW_ESTIMATE only) are made on first use of a size and direction, on
//   arrays aligned as fftwf_malloc aligns, and kept for the rest of the process; a transform
//   executes the plan with fftwf_execute_dft on arrays of the same alignment: its own
//   temporaries (large ones in huge pages where the system gives them), or the caller's spectrum
//   directly when it is aligned so (an unaligned one is copied through a temporary). So a
//   transform computes exactly what a plan made for it alone would, and repeated sizes plan
//   nothing.
//
// OWNERSHIP AND FAILURE
//   Output arrays belong to the caller and must hold rows*cols elements; the input spectrum of
//   do_ifft is not changed. Every temporary is released before return, also when an exception
//   leaves the call. A failed allocation or a failed plan (which in estimate mode only lack of
//   memory causes) throws std::bad_alloc; the output is then unspecified. ifft2 throws
//   std::invalid_argument for an empty input or an output of another shape. The cached plans are
//   released at process exit; code in the same process must not call fftwf_cleanup before then,
//   since that destroys the plans this layer still holds.
//
// THREADS
//   Every function may run on several threads at once, also inside parallel regions: planning
//   (FFTW's planner is not thread-safe) happens under one lock, executing a plan on new arrays
//   is thread-safe.
#ifndef PYRCLEAN_PYRAMID_FFT_H
#define PYRCLEAN_PYRAMID_FFT_H

#include <cstddef>

#include <fftw3.h>

#include "plane/plane.h"

void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows);
void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows);
void do_fft(fftwf_complex* output, const Plane& input);
void do_ifft(const fftwf_complex* input, Plane& output);
fftwf_complex* pointwise_complexfloat_multiplication(fftwf_complex* output,
                                                     const fftwf_complex* input,
                                                     const float* filter, size_t n);
void ifft2(Plane& output, const Plane& input);
void fftshift(Plane& m);

#endif
