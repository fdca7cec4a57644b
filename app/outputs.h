// outputs.h - the experiment's result images: the scaled difference image, and output images
// that are opened first, written when their samples are ready and put in place one right after
// the other.
#ifndef PYRCLEAN_APP_OUTPUTS_H
#define PYRCLEAN_APP_OUTPUTS_H

#include <cstddef>
#include <thread>
#include <vector>

#include "io/output_file.h"

// count floats ((clean[i] - denoised[i]) + sigma) * 255 / (sigma + sigma) in float, clamped to
// 0 ... 255: a difference of -sigma maps to 0, none to 127.5, +sigma to 255.
std::vector<float> difference_image(const float* clean, const float* denoised, int count,
                                    float sigma);

// One 8-bit PNG output (as io_png_write_f32 writes it) through an OutputFile. open(name)
// prepares the destination at once, so a name that cannot be written fails before any further
// work, leaving nothing behind. write(data, nx, ny, nc) encodes and writes the planar image on
// the calling thread; start(samples, nx, ny, nc) does the same on a thread of its own (on the
// calling thread when no thread can be started). wait() waits for that and returns true when the
// file is complete. stage() does all of the commit but its last system call (see
// OutputFile::stage), so that several outputs' commits follow one another directly. commit() puts
// the complete file in place (until then an existing destination is untouched); an output
// destroyed uncommitted is removed, and the destructor waits for the thread. After a false result error() holds the errno that says why. Call open, write, wait and
// commit from one thread. Throws: std::bad_alloc from start only.
class ImageOutput {
 public:
  ImageOutput() = default;
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;
  ~ImageOutput() { wait(); }

  bool open(const char* name);
  bool write(const float* data, std::size_t nx, std::size_t ny, std::size_t nc);
  void start(std::vector<float> samples, std::size_t nx, std::size_t ny, std::size_t nc);
  bool wait();
  bool stage();
  bool commit();
  int error() const { return error_; }

 private:
  void write_samples();

  pyrclean::OutputFile file_;
  std::vector<float> samples_;
  std::size_t nx_ = 0, ny_ = 0, nc_ = 0;
  bool written_ = false;
  int error_ = 0;
  std::thread thread_;
};

#endif
