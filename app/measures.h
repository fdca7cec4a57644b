// measures.h - the quality report of a denoising run.
//
// WHAT IT DOES
//   PrintMeasurements(reference, estimate, count) rates `estimate` against `reference` (both
//   `count` samples on the 0-255 scale): sum = sum of (ref - est)^2 in index order in float,
//   rmse = sqrtf(sum / float(count)), psnr = 20 * log10f(255 / rmse), each step rounded to float.
//   It writes a line end, "PSNR=<psnr>" and "RMSE=<rmse>" to `out` (standard output unless told
//   otherwise), each line flushed, and replaces the file "measures.txt" in the working directory
//   with the three lines "BLS-GSM Measurements:", "PSNR= <psnr>" and "RMSE= <rmse>". Numbers use
//   printf's %g (six significant digits); identical buffers give PSNR=inf and RMSE=0.
//
//   ComputeMeasurements(reference, estimate, count, &psnr, &rmse) computes the same two numbers
//   without printing anything.
//
// FAILURE
//   If "measures.txt" cannot be opened or written, the file is skipped silently; the lines on
//   `out` are written regardless.
#ifndef PYRCLEAN_APP_MEASURES_H
#define PYRCLEAN_APP_MEASURES_H

#include <cstdio>

void ComputeMeasurements(const float* reference, const float* estimate, int count, float* psnr,
                         float* rmse);
void PrintMeasurements(const float* reference, const float* estimate, int count, FILE* out = stdout);

#endif
