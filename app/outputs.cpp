/*
 * Scales image differences into the 8-bit range and takes PNG outputs from opening to commit.
 * start() moves the samples into the object, where a worker encodes and writes them. No lock
 * guards written_ and error_, so after start() call wait(), which joins the worker, before reading
 * error().
 */
#include "app/outputs.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "io/io_png.h"

using namespace pyrclean;

std::vector<float> difference_image(const float* clean, const float* denoised, int count,
                                    float sigma) {
  // A negative count gives an empty vector instead of wrapping to a huge size.
  std::vector<float> difference(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    float v = ((clean[i] - denoised[i]) + sigma) * 255.0f / (sigma + sigma);
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    difference[i] = v;
  }
  return difference;
}

bool ImageOutput::open(const char* name) {
  if (file_.open(name)) return true;
  error_ = errno;
  return false;
}

bool ImageOutput::write(const float* data, std::size_t nx, std::size_t ny, std::size_t nc) {
  std::vector<unsigned char> png;
  written_ = io_png_encode_f32_depth(data, nx, ny, nc, 8, &png) == 0 &&
             file_.write(png.data(), png.size()) && file_.finish();
  if (!written_) error_ = errno;
  return written_;
}

void ImageOutput::start(std::vector<float> samples, std::size_t nx, std::size_t ny,
                        std::size_t nc) {
  samples_ = std::move(samples);
  nx_ = nx;
  ny_ = ny;
  nc_ = nc;
  try {
    thread_ = std::thread(&ImageOutput::write_samples, this);
  } catch (const std::exception&) {  // no thread to be had (system_error, bad_alloc): write here
    write_samples();
  }
}

void ImageOutput::write_samples() {
  write(samples_.data(), nx_, ny_, nc_);
  // Assigning a new vector frees the samples now; clear() would keep their capacity.
  samples_ = std::vector<float>();
}

bool ImageOutput::wait() {
  // Not joinable after a write on the calling thread or an earlier wait(), so repeated calls are
  // harmless.
  if (thread_.joinable()) thread_.join();
  return written_;
}

bool ImageOutput::stage() {
  if (file_.stage()) return true;
  error_ = errno;
  return false;
}

bool ImageOutput::commit() {
  if (file_.commit()) return true;
  error_ = errno;
  return false;
}
