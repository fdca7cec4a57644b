#include "app/measures.h"

#include <cmath>

void ComputeMeasurements(const float* reference, const float* estimate, int count, float* psnr,
                         float* rmse) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float diff = reference[i] - estimate[i];
    sum += diff * diff;
  }
  *rmse = sqrtf(sum / static_cast<float>(count));
  const float ratio = 255.0f / *rmse;
  *psnr = 20.0f * log10f(ratio);
}

void PrintMeasurements(const float* reference, const float* estimate, int count, FILE* out) {
  float psnr, rmse;
  ComputeMeasurements(reference, estimate, count, &psnr, &rmse);

  std::fputs("\n", out);
  std::fflush(out);
  std::fprintf(out, "PSNR=%g\n", static_cast<double>(psnr));
  std::fflush(out);
  std::fprintf(out, "RMSE=%g\n", static_cast<double>(rmse));
  std::fflush(out);

  FILE* file = std::fopen("measures.txt", "w");
  if (!file) return;
  std::fprintf(file, "BLS-GSM Measurements:\nPSNR= %g\nRMSE= %g\n", static_cast<double>(psnr),
               static_cast<double>(rmse));
  std::fclose(file);
}
