// fft.h - the FFT layer over FFTW 3 single precision.
// (Contract block to be completed by the module's author.)
#ifndef PYRCLEAN_PYRAMID_FFT_H
#define PYRCLEAN_PYRAMID_FFT_H

#include <cstddef>

#include <fftw3.h>

#include "plane/plane.h"

void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows);
void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows);
fftwf_complex* pointwise_complexfloat_multiplication(fftwf_complex* output,
                                                     const fftwf_complex* input,
                                                     const float* filter, size_t n);
void ifft2(Matrix& output, Matrix input);
void fftshift(Matrix& m);

#endif
