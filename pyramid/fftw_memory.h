// fftw_memory.h - FFTW's own allocations, made so that running out of memory reaches the caller
// as std::bad_alloc instead of ending the process.
//
// FFTW takes the memory for its plans and for the buffers some plans use while they execute
// through one internal entry point, and asserts (aborts the process) when that returns null.
// This module defines that entry point (fftwf_malloc_plain) and its release (fftwf_ifree,
// fftwf_ifree0) in the program itself; libfftw3f calls them through its symbol table, so the
// program's definitions replace the library's. An allocation the heap refuses is served from a
// reserve set aside beforehand and marks the calling thread; the FFT layer checks the mark after
// every FFTW call and throws std::bad_alloc from its own frame. FFTW never sees a null pointer
// and no exception ever crosses its C frames.
//
//   fftw_reserve_for(rows, cols)
//     Makes sure the reserve can carry FFTW's allocations for planning and executing a rows x cols
//     transform on every thread at once (a few thousand complex samples per row and column;
//     measured peaks stay below a quarter of it). Grows the reserve when needed; the memory is
//     only reserved address space until a failure uses it. Throws std::bad_alloc when the reserve
//     cannot be had. Call it before planning a size.
//   FftwAllocationCheck
//     Clears the calling thread's mark on construction; raise_if_failed() throws std::bad_alloc
//     when an FFTW call made on this thread since then was served from the reserve.
//
// THREADS
//   Any thread. The heap path takes no lock; the reserve path (only after the heap failed)
//   takes one. A reserve that is used up as well leaves nothing to hand out: the process then
//   ends as FFTW would end it.
#ifndef PYRCLEAN_PYRAMID_FFTW_MEMORY_H
#define PYRCLEAN_PYRAMID_FFTW_MEMORY_H

#include <cstddef>

void fftw_reserve_for(std::size_t rows, std::size_t cols);

class FftwAllocationCheck {
 public:
  FftwAllocationCheck();
  void raise_if_failed() const;
};

#endif
