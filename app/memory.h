// memory.h - will a run fit in memory? Checked from the image header, before anything large is
// allocated, so that an image too large for this machine is refused with a clear message
// instead of failing deep inside the run.
//
//   fit_heap_to_address_limit()
//     Under an address-space limit (RLIMIT_AS, ulimit -v) keeps the C library to one heap arena.
//     Every further arena reserves 64 MiB of address space for the thread that opened it, so a
//     run on 15 threads would spend about a gigabyte of the limit on reservations and fail
//     inside libraries that cannot report it. No effect without a limit. Call it first, before
//     any thread is started.
//
//   available_memory()
//     Bytes this process can still take, as far as the system says: the least of the kernel's
//     MemAvailable (/proc/meminfo), the control group's memory.max - memory.current (cgroup v2)
//     and the address-space limit (RLIMIT_AS) less the process's current address-space size and
//     the stacks of the threads a run starts (twice the OpenMP thread count plus one, read
//     when called: set the thread count first). UINT64_MAX when none of them can be read.
//
//   run_memory(nx, ny, nc, method)
//     A bound of the peak memory of one run on an nx x ny image of nc samples a pixel (alpha
//     counted) with the given method: a fixed part, the whole-image buffers, and the working set
//     of one channel, the method's bytes_per_plane_sample times the channel's plane as the engine
//     decomposes it (plane_geometry of denoise/method.h: padded, with its mirrored margin).
//     Measured peak resident sizes stay below it at every thread count.
//
//   affordable_samples(available, method)
//     The largest sample count nx*ny*nc that may fit in `available` bytes whatever the shape
//     (the cheapest case per sample: four samples a pixel and no padding), capped at INT_MAX.
//     An image of more samples cannot fit; one of fewer must still pass run_memory.
//
// Nothing here allocates, prints or keeps state; fit_heap_to_address_limit sets the C library's
// allocator option.
#ifndef PYRCLEAN_APP_MEMORY_H
#define PYRCLEAN_APP_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "denoise/method.h"

void fit_heap_to_address_limit();
std::uint64_t available_memory();
std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method);
std::size_t affordable_samples(std::uint64_t available, const Method& method);

#endif
