// outputs.h - the experiment's result images: the scaled difference image, and the denoised and
// difference images written together.
//
//   difference_image(clean, denoised, count, sigma)
//     count floats v = ((clean[i] - denoised[i]) + sigma) * 255 / (sigma + sigma) in float,
//     clamped to 0 ... 255: a difference of -sigma maps to 0, none to 127.5, +sigma to 255. With
//     sigma 0 every sample is NaN or clamped from an infinity; NaN is written as 0.
//   write_denoised_and_difference(denoisedName, denoised, differenceName, difference, nx, ny, nc)
//     Writes both planar images (nx * ny * nc floats each) as io_png_write_f32 does, denoised
//     first. Both are encoded at once, the difference on a second OpenMP thread when the runtime
//     allows more than one, and then written in turn; the difference file is written only after
//     the denoised one succeeded, so a failure leaves the same files as writing them one after
//     the other. Returns OUTPUTS_WRITTEN, OUTPUTS_DENOISED_FAILED (neither file written) or
//     OUTPUTS_DIFFERENCE_FAILED (the denoised file written). Call it from the main thread, outside
//     parallel regions (the files are created there). Prints nothing; throws nothing.
//   BackgroundPngWrite
//     Writes one image while the caller goes on: start(name, data, nx, ny, nc) opens the
//     destination at once (so a name that cannot be written fails before any further work and
//     start returns false, leaving nothing behind), copies the samples, and encodes and writes
//     them as io_png_write_f32 would on a thread of its own (in the caller's thread, before
//     start returns, when no thread can be started). finish() waits for it and returns true
//     when the file is complete. The destructor waits too, so the file is complete (or cleanly
//     absent) on every way out of the caller's scope. start throws std::bad_alloc when the copy
//     cannot be made. Call start and finish from one thread.
#ifndef PYRCLEAN_APP_OUTPUTS_H
#define PYRCLEAN_APP_OUTPUTS_H

#include <cstddef>
#include <thread>
#include <vector>

struct IoOutput;

enum OutputsStatus { OUTPUTS_WRITTEN, OUTPUTS_DENOISED_FAILED, OUTPUTS_DIFFERENCE_FAILED };

std::vector<float> difference_image(const float* clean, const float* denoised, int count,
                                    float sigma);
OutputsStatus write_denoised_and_difference(const char* denoisedName, const float* denoised,
                                            const char* differenceName, const float* difference,
                                            std::size_t nx, std::size_t ny, std::size_t nc);

class BackgroundPngWrite {
 public:
  BackgroundPngWrite() = default;
  BackgroundPngWrite(const BackgroundPngWrite&) = delete;
  BackgroundPngWrite& operator=(const BackgroundPngWrite&) = delete;
  ~BackgroundPngWrite() { finish(); }

  bool start(const char* name, const float* data, std::size_t nx, std::size_t ny, std::size_t nc);
  bool finish();

 private:
  void write();

  std::vector<float> samples_;
  std::size_t nx_ = 0, ny_ = 0, nc_ = 0;
  IoOutput* output_ = nullptr;
  bool written_ = false;
  std::thread thread_;
};

#endif
