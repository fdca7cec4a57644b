// fft.h - the FFT layer over FFTW 3 single precision.
//
// A real plane is a flat row-major array of rows*cols floats, or a Plane; a spectrum is a flat
// row-major array of rows*cols fftwf_complex samples, never shifted: sample (0, 0) is the zero
// frequency, row index k stands for 2*pi*k/rows when k < rows/2 and 2*pi*k/rows - 2*pi otherwise,
// columns likewise. Sizes are passed columns first, then rows. Every transform has real data on
// one side: the forward one is real-to-complex (the other half of the spectrum filled from the
// symmetry X(-f) = conj(X(f))), the inverse one takes the Hermitian part (Y(f) + conj(Y(-f)))/2
// of its input, whose inverse is exactly the real part of the inverse of Y, through a
// complex-to-real transform. Out of place, with a plan made once per size and direction
// (estimate mode, under one lock) and kept for the process; a transform computes exactly what a
// plan made for it alone would. A side with a prime factor FFTW is slow at is transformed
// through column_dft.h, one axis at a time; the others by FFTW's two-dimensional plans. Code in the same process must not call fftwf_cleanup: it would
// destroy the kept plans.
// Throws: std::bad_alloc when memory runs out; FFTW's own allocations too in a process that links
// FFTW's allocator (the programs, the Python module; fftw_memory.h), elsewhere FFTW ends the
// process when they fail, as it always does.
#ifndef PYRCLEAN_PYRAMID_FFT_H
#define PYRCLEAN_PYRAMID_FFT_H

#include <cstddef>

#include <fftw3.h>

#include "plane/plane.h"

namespace pyrclean {

// The forward DFT of a real plane, unscaled (sign -1), into output (rows*cols samples).
void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows);

// The inverse DFT (sign +1) of input: output[k] is the real part of sample k divided by
// float(rows*cols), in float. input is not changed.
void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows);

// do_fft and do_ifft on a Plane's samples (do_ifft writes into the plane's existing shape).
void do_fft(fftwf_complex* output, const Plane& input);
void do_ifft(const fftwf_complex* input, Plane& output);

// do_fft then pointwise_complexfloat_multiplication of the result with filter (rows*cols
// floats), the same floats, the products formed as the spectrum is written.
void do_fft_filtered(fftwf_complex* output, const Plane& input, const float* filter);

// do_ifft of the product spectrum pointwise_complexfloat_multiplication(input, filter) (same
// floats), without forming the product: the transform takes the products where it reads them.
void do_ifft_filtered(const fftwf_complex* input, const float* filter, Plane& output);

// The same for the product of input with two filters, (input * filter) * second, rounded as
// two pointwise_complexfloat_multiplication calls would round it.
void do_ifft_filtered(const fftwf_complex* input, const float* filter, const float* second,
                      Plane& output);

// output[k] = (input[k].re * filter[k], input[k].im * filter[k]) for k < n; output may be input.
// Returns output, or null without writing anything when any pointer is null.
fftwf_complex* pointwise_complexfloat_multiplication(fftwf_complex* output,
                                                     const fftwf_complex* input,
                                                     const float* filter, size_t n);

// The inverse DFT of the real values of input (imaginary parts 0), each result divided by
// rows*cols, into output. output may be input.
// Throws: std::invalid_argument for an empty input or an output of another shape.
void ifft2(Plane& output, const Plane& input);

// In place: new m(i, j) = old m((i + ceil(rows/2)) % rows, (j + ceil(cols/2)) % cols), so the
// zero frequency moves to (rows/2, cols/2). Self-inverse for even sizes; an empty m is left.
void fftshift(Plane& m);

}  // namespace pyrclean

#endif
