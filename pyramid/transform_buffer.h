// transform_buffer.h - the working memory of a transform: n complex samples aligned for FFTW.
//
// Below fft.h and the rest of pyramid/, so that the FFT layer and the pyramid's stages share it
// without including each other.
#ifndef PYRCLEAN_PYRAMID_TRANSFORM_BUFFER_H
#define PYRCLEAN_PYRAMID_TRANSFORM_BUFFER_H

#include <cstddef>

#include <fftw3.h>

namespace pyrclean {

// n complex samples, uninitialised, 64-byte aligned as fftwf_malloc aligns them (so FFTW plans
// made on one Spectrum execute on any other of the same size). A spectrum of 1 MiB or more is a
// mapping of its own in whole 2 MiB units, 2 MiB aligned and asked for huge pages, returned to
// the system when released. Single owner, not copyable. Throws: std::bad_alloc.
class Spectrum {
 public:
  explicit Spectrum(std::size_t n);
  ~Spectrum();
  Spectrum(const Spectrum&) = delete;
  Spectrum& operator=(const Spectrum&) = delete;

  fftwf_complex* get() const { return samples_; }

 private:
  fftwf_complex* samples_ = nullptr;
  std::size_t mapped_ = 0;  // bytes of its own mapping, 0 for heap memory
};

}  // namespace pyrclean

#endif
