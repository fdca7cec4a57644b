#include "pyramid/transform_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace pyrclean {

namespace {

// Bytes of n complex samples; an impossible size is an allocation failure.
std::size_t spectrum_bytes(std::size_t n) {
  if (n > SIZE_MAX / sizeof(fftwf_complex)) throw std::bad_alloc();
  return n == 0 ? 1 : n * sizeof(fftwf_complex);
}

}  // namespace

Spectrum::Spectrum(std::size_t n) {
  // 64-byte alignment is what FFTW's widest vector code asks of an array, so these arrays are
  // aligned as fftwf_malloc aligns them. A large spectrum is mapped on its own, 2 MiB aligned and
  // asked to come in huge pages: a full-size spectrum of a photograph spans tens of thousands of
  // small pages, each a page fault when first written and a TLB entry while a transform strides
  // down its columns; and being its own mapping it goes back to the system when released, where
  // heap memory freed by one of the short-lived threads would stay in that thread's arena. From
  // half a huge page on, one huge page costs less than the faults of the small pages it replaces
  // (the temporaries of every transform of a 512 x 512 plane are just over 1 MiB, and the heap
  // hands each one back to the system and faults it in afresh).
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  const std::size_t bytes = spectrum_bytes(n);
  if (bytes < kHugePage / 2) {
    samples_ = static_cast<fftwf_complex*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (samples_ == nullptr) throw std::bad_alloc();
    return;
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t reserved = rounded + kHugePage;
  void* const base = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t start = (first + kHugePage - 1) / kHugePage * kHugePage;
  if (start > first) munmap(base, start - first);
  if (first + reserved > start + rounded)
    munmap(reinterpret_cast<void*>(start + rounded), first + reserved - (start + rounded));
  samples_ = reinterpret_cast<fftwf_complex*>(start);
  mapped_ = rounded;
  madvise(samples_, mapped_, MADV_HUGEPAGE);
}

Spectrum::~Spectrum() {
  if (mapped_ != 0)
    munmap(samples_, mapped_);
  else
    std::free(samples_);
}

}  // namespace pyrclean
