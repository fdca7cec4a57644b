// fftw_memory.h - FFTW's own allocations, made so that running out of memory reaches the caller
// as std::bad_alloc instead of ending the process.
//
// Linked into a program, this module replaces the allocation entry point FFTW uses for its plans
// and execution buffers, which otherwise aborts when the heap refuses. A refused allocation is
// served from a reserve set aside beforehand and marks the calling thread; the FFT layer checks
// the mark after every FFTW call and throws. Only a reserve used up as well ends the process, as
// FFTW would have.
#ifndef PYRCLEAN_PYRAMID_FFTW_MEMORY_H
#define PYRCLEAN_PYRAMID_FFTW_MEMORY_H

#include <cstddef>

namespace pyrclean {

// Grows the reserve, when needed, to carry FFTW's allocations for planning and executing a
// rows x cols transform on every thread at once. The memory is address space only until a
// failure uses it. Call it before planning a size.
void fftw_reserve_for(std::size_t rows, std::size_t cols);

// Construction clears the calling thread's mark.
class FftwAllocationCheck {
 public:
  FftwAllocationCheck();
  // Throws: std::bad_alloc when an FFTW call made on this thread since the construction was
  // served from the reserve.
  void raise_if_failed() const;
};

}  // namespace pyrclean

#endif
