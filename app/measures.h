// measures.h - the quality report of a denoising run: PSNR and RMSE against the clean image.
#ifndef PYRCLEAN_APP_MEASURES_H
#define PYRCLEAN_APP_MEASURES_H

#include <cstdio>
#include <vector>

// Rates `estimate` against `reference` (both `count` samples on the 0-255 scale): the squared differences are taken in
// float and summed in index order in double (a float running sum loses percents of the RMSE
// on images of millions of samples), rmse = sqrt(sum / count) in double and psnr =
// 20 * log10(255 / rmse) in double, both rounded to float. Identical buffers give psnr = inf,
// rmse = 0. Prints nothing.
void ComputeMeasurements(const float* reference, const float* estimate, int count, float* psnr,
                         float* rmse);

// Computes the same two numbers,
// writes a line end, "PSNR=<psnr>" and "RMSE=<rmse>" to `out` (standard output unless told
// otherwise), each line flushed, and replaces the file "measures.txt" in the working directory
// with the three lines "BLS-GSM Measurements:", "PSNR= <psnr>" and "RMSE= <rmse>", written
// like the images (a temporary file linked into place when complete, io/output_file.h), so a
// complete earlier report is never replaced by an empty or partial one. Numbers use printf's
// %g (six significant digits).
// The report file is skipped when it is the run's input or one of its outputs (named as the
// command line names them, "-" for the standard streams; null or empty: none) or cannot be
// written; the run goes on, and one warning line
// "Warning! measures.txt not written: <reason>" goes to standard error. The lines on `out`
// are written regardless.
void PrintMeasurements(const float* reference, const float* estimate, int count, FILE* out = stdout,
                       const char* input = nullptr, const std::vector<const char*>& outputs = {});

#endif
