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
//   held_image_bytes(nx, ny, nc) / affordable_held_samples(available)
//     What the tiled path holds of an image it keeps whole in memory (the float samples and the
//     encoded output: 8 bytes a sample), and the largest sample count nx*ny*nc whose image fits
//     in `available` bytes with the fixed part (capped at INT_MAX).
//
//   plan_tiled_run(grid, colours, method, threads, image_bytes, budget)
//     The tiled run (denoise/tiled.h) of the colour channels of an image on `grid`: the most
//     workers, up to `threads` (0: the OpenMP default) and the tile count, whose run fits in
//     `budget` bytes, with the rows of tiles in flight that TiledSettings gives them. Its figures:
//     the working set of one tile (the method's bytes_per_tile_sample times the tile's plane as
//     the engine decomposes it, and the tile's channel planes), the strips of the tiled run, `image_bytes` (what the caller holds of the
//     image besides) and the total, a fixed part included. workers is 0 when not even one
//     worker fits; the figures are then those of one worker.
//
// Nothing here allocates, prints or keeps state; fit_heap_to_address_limit sets the C library's
// allocator option.
#ifndef PYRCLEAN_APP_MEMORY_H
#define PYRCLEAN_APP_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "denoise/method.h"
#include "denoise/tiled.h"

void fit_heap_to_address_limit();
std::uint64_t available_memory();
std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method);
std::size_t affordable_samples(std::uint64_t available, const Method& method);

std::uint64_t held_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc);
std::size_t affordable_held_samples(std::uint64_t available);

struct TiledPlan {
  std::size_t workers = 0;
  std::size_t rows_in_flight = 0;
  std::uint64_t per_tile = 0;
  std::uint64_t strips = 0;
  std::uint64_t image = 0;
  std::uint64_t total = 0;
};

TiledPlan plan_tiled_run(const TileGrid& grid, std::size_t colours, const Method& method, int threads,
                         std::uint64_t image_bytes, std::uint64_t budget);

#endif
