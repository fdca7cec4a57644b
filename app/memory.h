// memory.h - will a run fit in memory? Checked from the image header, before anything large is
// allocated, so that an image too large for this machine is refused with a clear message instead
// of failing deep inside the run. Nothing here allocates, prints or keeps state.
#ifndef PYRCLEAN_APP_MEMORY_H
#define PYRCLEAN_APP_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "denoise/method.h"
#include "denoise/tiled.h"

// Under an address-space limit (RLIMIT_AS, ulimit -v) keeps the C library to one heap arena:
// every further arena reserves 64 MiB of address space for the thread that opened it, so a run
// on 15 threads would spend about a gigabyte of the limit on reservations and fail inside
// libraries that cannot report it. No effect without a limit. Pre: called before any thread
// starts.
void fit_heap_to_address_limit();

// Bytes this process can still take, as far as the system says: the least of the kernel's
// MemAvailable, the control group's memory.max - memory.current (cgroup v2) and the address-space
// limit less the process's current size and the stacks of the threads a run starts (twice the
// OpenMP thread count plus one, read when called: set the thread count first). UINT64_MAX when
// none of them can be read.
std::uint64_t available_memory();

// A bound of the peak memory of one run on an nx x ny image of nc samples a pixel (alpha
// counted) with the method: a fixed part, the whole-image buffers, and the method's
// bytes_per_plane_sample times the channel plane as the engine decomposes it (plane_geometry).
// Measured peak resident sizes stay below it at every thread count.
std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method);

// The largest sample count nx*ny*nc that may fit in `available` bytes whatever the shape (the
// cheapest case per sample: four samples a pixel, no padding), capped at INT_MAX. An image of
// more samples cannot fit; one of fewer must still pass run_memory.
std::size_t affordable_samples(std::uint64_t available, const Method& method);

// What the tiled path holds of an image it keeps whole (the float samples and the encoded
// output: 8 bytes a sample), and the largest sample count whose image fits in `available` bytes
// with the fixed part (capped at INT_MAX).
std::uint64_t held_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc);
std::size_t affordable_held_samples(std::uint64_t available);

// What the tiled path holds of an image it reads and writes in strips: only the encoded output,
// which the writer keeps until it is committed (4 bytes a sample at most; a PNG's is held with
// its data undeflated, 1 byte a sample for 8 bits and 2 for 16, beside their deflated copy).
std::uint64_t streamed_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc);

// The figures of a tiled run: workers and rows of tiles in flight, the working set of one tile,
// the strips, what the caller holds of the image, and the total with the fixed part.
struct TiledPlan {
  std::size_t workers = 0;
  int threads = 0;  // the thread count to run with (TiledSettings::threads)
  std::size_t rows_in_flight = 0;
  std::uint64_t per_tile = 0;
  std::uint64_t strips = 0;
  std::uint64_t image = 0;
  std::uint64_t total = 0;
};

// The tiled run (denoise/tiled.h) of the colour channels of an image on `grid`: the most workers,
// up to `threads` (0: the OpenMP default) and the tile count, whose run fits in `budget` bytes,
// with the rows of tiles in flight that TiledSettings gives them. A tile's working set is the
// method's bytes_per_tile_sample times the tile's plane as the engine decomposes it, plus its
// channel planes, and every thread a tile holds beyond one (tiled_extra_threads) adds the
// transforms it has in flight; image_bytes is what the caller holds besides, `carried` the
// channels it keeps from the input strips until their rows are written (a streamed alpha),
// counted as strips. The run takes all `threads` when it is not cut down for memory, else one
// thread a worker (plan.threads). workers is 0 when not even one worker fits; the figures are
// then those of one worker.
TiledPlan plan_tiled_run(const TileGrid& grid, std::size_t colours, const Method& method,
                         int threads, std::uint64_t image_bytes, std::uint64_t budget,
                         std::size_t carried = 0);

#endif
