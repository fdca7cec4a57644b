/*
 * Owns filter memory while it is being filled, rejects unusable pyramid dimensions and bounds
 * concurrent work. filter_set fills MallocArrays slots and calls hand_over last, so an exception
 * before that leaves the destructor to free them. Split and merge pass the result of
 * transform_bytes to side_by_side_threads, which trades thread count against memory.
 */
#include "pyramid/internal.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "pyramid/fft.h"

namespace pyrclean {

namespace {

// Byte count of n elements of the given size; an impossible size is an allocation failure. A zero
// count asks for one byte so that a successful allocation never returns null.
size_t byte_count(size_t n, size_t element) {
  // Dividing keeps the test itself from overflowing; n * element could wrap to a small size.
  if (n > SIZE_MAX / element) throw std::bad_alloc();
  return n == 0 ? 1 : n * element;
}

// Whether n can be halved `times` times evenly, i.e. n is divisible by 2^times.
bool halves_evenly(size_t n, int times) {
  // With n = 12 and times = 3 the values tested are 12, 6 and 3, and the odd 3 fails. Zero would
  // pass every halving, so require_even_splits rejects empty sides first.
  for (int t = 0; t < times; ++t, n /= 2)
    if (n % 2 != 0) return false;
  return true;
}

}  // namespace

int pyramid_threads() { return omp_get_max_threads(); }

float* malloc_floats(size_t n) {
  void* p = std::malloc(byte_count(n, sizeof(float)));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<float*>(p);
}

MallocArrays::~MallocArrays() {
  for (float* p : slots_) std::free(p);
}

void MallocArrays::hand_over(float** destination) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    destination[i] = slots_[i];
    // The destructor still frees every slot, and free ignores null; a pointer left here would be
    // freed under its new owner.
    slots_[i] = nullptr;
  }
}

void require_orientations(const char* where, int Nor) {
  if (Nor < 1)
    throw std::invalid_argument(std::string(where) + ": the number of orientations (" +
                                std::to_string(Nor) + ") must be at least 1");
}

void require_counts(const char* where, int Nsc, int Nor) {
  if (Nsc < 1 || Nor < 1)
    throw std::invalid_argument(std::string(where) + ": the number of scales (" +
                                std::to_string(Nsc) + ") and of orientations (" +
                                std::to_string(Nor) + ") must both be at least 1");
}

void require_even_splits(const char* where, size_t rows, size_t cols, int Nsc) {
  if (rows < 1 || cols < 1 || !halves_evenly(rows, Nsc) || !halves_evenly(cols, Nsc))
    throw std::invalid_argument(std::string(where) + ": a " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " plane cannot carry " +
                                std::to_string(Nsc) +
                                " scales; both sides must be divisible by 2^scales");
}

int side_by_side_threads(int count, size_t bytesPerTask, int threads) {
  constexpr size_t kConcurrentBytes = size_t(768) << 20;
  // The budget is 768 MiB. A 4096 x 4096 transform counts as 256 MiB, so three fit; one larger
  // than the budget still runs, alone.
  const size_t fit = std::max<size_t>(1, kConcurrentBytes / std::max<size_t>(1, bytesPerTask));
  return static_cast<int>(std::min<size_t>(
      {static_cast<size_t>(std::max(1, count)), fit, static_cast<size_t>(std::max(1, threads))}));
}

size_t transform_bytes(size_t samples) { return 2 * samples * sizeof(fftwf_complex); }

}  // namespace pyrclean
