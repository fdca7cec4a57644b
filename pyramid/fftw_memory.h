// fftw_memory.h - FFTW's own allocations, made so that running out of memory reaches the caller
// as std::bad_alloc instead of ending the process.
//
// FFTW aborts when the heap refuses memory for its plans and execution buffers. The allocator of
// pyramid/fftw_allocator.cpp (the object library pyrclean_fftw_allocator), linked into the
// programs and the Python module, replaces that entry point: a refused allocation is served from
// a reserve set aside beforehand and marks the calling thread; the FFT layer checks the mark
// after every FFTW call and throws. Only a reserve used up as well ends the process, as FFTW
// would have. The library a caller links does not contain the allocator, which would replace
// FFTW's allocation in the caller's whole process: there FFTW allocates as it always does, no
// reserve is kept and the check never throws.
#ifndef PYRCLEAN_PYRAMID_FFTW_MEMORY_H
#define PYRCLEAN_PYRAMID_FFTW_MEMORY_H

#include <cstddef>

namespace pyrclean {

// Grows the allocator's reserve, when needed, to carry FFTW's allocations for planning and
// executing a rows x cols transform on every thread at once. The memory is address space only
// until a failure uses it. Call it before planning a size. Does nothing without the allocator.
// Throws: std::bad_alloc when the reserve cannot be set aside.
void fftw_reserve_for(std::size_t rows, std::size_t cols);

// Construction clears the calling thread's mark.
class FftwAllocationCheck {
 public:
  FftwAllocationCheck();
  // Throws: std::bad_alloc when an FFTW call made on this thread since the construction was
  // served from the reserve.
  void raise_if_failed() const;
};

// The allocator's side. install_fftw_reserve: the function fftw_reserve_for calls, set once by
// the allocator before main. mark_fftw_reserve_used: marks the calling thread, whose FFTW
// allocation the reserve served.
using FftwReserveFunction = void (*)(std::size_t rows, std::size_t cols);
void install_fftw_reserve(FftwReserveFunction grow);
void mark_fftw_reserve_used();

}  // namespace pyrclean

#endif
