#include "pyramid/fftw_memory.h"

#include <atomic>
#include <new>

// The FFT layer's side of FFTW's allocations: the mark of a thread whose FFTW allocation the
// reserve served, and the reserve's growth as the allocator (fftw_allocator.cpp) installed it.
// Both are constant-initialised, so they hold before any allocator installs itself.

namespace pyrclean {

namespace {

std::atomic<FftwReserveFunction> g_grow_reserve{nullptr};
thread_local bool t_served_from_reserve = false;

}  // namespace

void install_fftw_reserve(FftwReserveFunction grow) {
  g_grow_reserve.store(grow, std::memory_order_release);
}

void mark_fftw_reserve_used() { t_served_from_reserve = true; }

void fftw_reserve_for(std::size_t rows, std::size_t cols) {
  if (const FftwReserveFunction grow = g_grow_reserve.load(std::memory_order_acquire))
    grow(rows, cols);
}

FftwAllocationCheck::FftwAllocationCheck() { t_served_from_reserve = false; }

void FftwAllocationCheck::raise_if_failed() const {
  if (t_served_from_reserve) throw std::bad_alloc();
}

}  // namespace pyrclean
