#include "app/outputs.h"

#include <omp.h>

#include <algorithm>
#include <exception>

#include "io/io_png.h"

std::vector<float> difference_image(const float* clean, const float* denoised, int count,
                                    float sigma) {
  std::vector<float> difference(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    float v = ((clean[i] - denoised[i]) + sigma) * 255.0f / (sigma + sigma);
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    difference[i] = v;
  }
  return difference;
}

// Encoding is most of the cost of a PNG (zlib), so the two encodings run side by side; the files
// are then written in the fixed order on this thread.
OutputsStatus write_denoised_and_difference(const char* denoisedName, const float* denoised,
                                            const char* differenceName, const float* difference,
                                            std::size_t nx, std::size_t ny, std::size_t nc) {
  std::vector<unsigned char> denoisedPng, differencePng;
  int denoisedEncoded = -1, differenceEncoded = -1;
#pragma omp parallel sections num_threads(std::min(2, omp_get_max_threads()))
  {
#pragma omp section
    denoisedEncoded = io_png_encode_f32_depth(denoised, nx, ny, nc, 8, &denoisedPng);
#pragma omp section
    differenceEncoded = io_png_encode_f32_depth(difference, nx, ny, nc, 8, &differencePng);
  }
  if (denoisedEncoded != 0 ||
      io_write_file(denoisedName, denoisedPng.data(), denoisedPng.size()) != 0)
    return OUTPUTS_DENOISED_FAILED;
  if (differenceEncoded != 0 ||
      io_write_file(differenceName, differencePng.data(), differencePng.size()) != 0)
    return OUTPUTS_DIFFERENCE_FAILED;
  return OUTPUTS_WRITTEN;
}

bool BackgroundPngWrite::start(const char* name, const float* data, std::size_t nx,
                               std::size_t ny, std::size_t nc) {
  samples_.assign(data, data + nx * ny * nc);
  nx_ = nx;
  ny_ = ny;
  nc_ = nc;
  output_ = io_output_open(name);
  if (!output_) return false;
  try {
    thread_ = std::thread(&BackgroundPngWrite::write, this);
  } catch (const std::exception&) {  // no thread to be had (system_error, bad_alloc): write here
    write();
  }
  return true;
}

void BackgroundPngWrite::write() {
  std::vector<unsigned char> png;
  if (io_png_encode_f32_depth(samples_.data(), nx_, ny_, nc_, 8, &png) != 0) {
    io_output_discard(output_);
  } else {
    written_ = io_output_write(output_, png.data(), png.size()) == 0;
  }
  output_ = nullptr;
  samples_ = std::vector<float>();
}

bool BackgroundPngWrite::finish() {
  if (thread_.joinable()) thread_.join();
  return written_;
}
