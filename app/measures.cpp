/*
 * Computes the error figures of an estimate, prints them and saves them as a small text file.
 * Printing comes first, so the figures are out before the report file is considered. That file is
 * then checked against the run's own images, so that it cannot replace one of them.
 */
#include "app/measures.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "app/frontend.h"
#include "io/io_png.h"

using namespace pyrclean;

namespace {

constexpr const char* kReportName = "measures.txt";

// Whether the report file is the run's input or one of its outputs ("-": the standard streams).
bool is_run_file(const char* input, const std::vector<const char*>& outputs) {
  // The argument order matters: same_file reads "-" as standard output in first place and as
  // standard input in second, so the input goes second here and the outputs first below.
  if (input && same_file(kReportName, input)) return true;
  for (const char* name : outputs)
    if (same_file(name, kReportName)) return true;
  return false;
}

}  // namespace

void ComputeMeasurements(const float* reference, const float* estimate, int count, float* psnr,
                         float* rmse) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    const float diff = reference[i] - estimate[i];
    sum += static_cast<double>(diff * diff);
  }
  // Differences of 3 and 4 give sqrt(25 / 2) = 3.54 and a PSNR of 37.16; a count of 0 divides 0 by
  // 0 and makes both results NaN.
  const double r = std::sqrt(sum / count);
  *rmse = static_cast<float>(r);
  *psnr = static_cast<float>(20.0 * std::log10(255.0 / r));
}

void PrintMeasurements(const float* reference, const float* estimate, int count, FILE* out,
                       const char* input, const std::vector<const char*>& outputs) {
  float psnr, rmse;
  ComputeMeasurements(reference, estimate, count, &psnr, &rmse);

  std::fputs("\n", out);
  std::fflush(out);
  std::fprintf(out, "PSNR=%g\n", static_cast<double>(psnr));
  std::fflush(out);
  std::fprintf(out, "RMSE=%g\n", static_cast<double>(rmse));
  std::fflush(out);

  if (is_run_file(input, outputs)) {
    std::fprintf(stderr, "Warning! %s not written: it is the input or an output image\n",
                 kReportName);
    return;
  }
  char text[128];
  // The fixed text and two %g numbers stay well under 128 bytes, so length is the full size of the
  // text.
  const int length = std::snprintf(text, sizeof text, "BLS-GSM Measurements:\nPSNR= %g\nRMSE= %g\n",
                                   static_cast<double>(psnr), static_cast<double>(rmse));
  if (io_write_file(kReportName, reinterpret_cast<const unsigned char*>(text),
                    static_cast<size_t>(length)) != 0)
    std::fprintf(stderr, "Warning! %s not written: %s\n", kReportName, std::strerror(errno));
}
