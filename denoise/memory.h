// memory.h - will a run fit in memory? Checked from the image header, before anything large is
// allocated, so that an image too large for this machine is refused with a clear message instead
// of failing deep inside the run. Nothing here allocates, prints or keeps state.
#ifndef PYRCLEAN_DENOISE_MEMORY_H
#define PYRCLEAN_DENOISE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "denoise/method.h"
#include "denoise/tiled.h"

namespace pyrclean {

// The fixed part of run_memory's bound and plan_tiled_run's default one: the program, its
// libraries and the used part of the threads' stacks.
constexpr std::uint64_t kFixedRunBytes = 64ull << 20;

// Under an address-space limit (RLIMIT_AS, ulimit -v) keeps the C library to one heap arena:
// every further arena reserves 64 MiB of address space for the thread that opened it, so a run
// on 15 threads would spend about a gigabyte of the limit on reservations and fail inside
// libraries that cannot report it. No effect without a limit. Pre: called before any thread
// starts.
void fit_heap_to_address_limit();

// Bytes this process may hold at its peak, as far as the system says: its resident size now plus
// the least of the kernel's MemAvailable, the control group's memory.max - memory.current
// (cgroup v2) and the address-space limit less the process's current size. UINT64_MAX when none
// of them can be read.
std::uint64_t available_memory();

// The part of a run's peak that does not depend on the image, for the figures of pyrdenoise's
// phases below: this process's resident size now (the program, its libraries, the input's
// plugin, what an earlier file left in the heap; at least a fixed figure of pyrdenoise's, so
// that the figures of a run are the same from one run to the next) and what every run adds to it (the output's
// plugin, FFTW's plans, the OpenMP runtime, the used part of the threads' stacks), plus, under
// an address-space limit, the stacks of the threads a run starts (thread_stack_reserve).
std::uint64_t base_memory();

// Under an address-space limit, the address space the stacks of a run's threads reserve: one
// stack each for the OpenMP team, as many transform threads and the background PNG writer
// (twice the OpenMP thread count plus one, read when called: set the thread count first); 0
// without a limit, where a stack costs only the pages it uses.
std::uint64_t thread_stack_reserve();

// How pyrdenoise runs one file, for the figures of the phases around the denoising.
//   nx, ny, nc     the image, every channel (alpha too); colours the planes denoised
//   input_bytes    bytes of a sample as the reader takes it from the plugin (1, 2 or 4)
//   decoder_bytes  bytes a sample the plugin holds besides while it decodes the image whole
//   output_bytes   bytes a sample the writer holds at most of the encoded output
//   held           the image decoded whole and held as floats (else read in strips)
//   estimated      the noise measured on the held image
//   kept           a streamed run: what the clipping correction's first pass keeps (0: no pass
//                  or nothing kept); first_pass: that pass runs
struct FileRun {
  std::size_t nx = 0, ny = 0, nc = 0, colours = 0;
  std::size_t input_bytes = 1, decoder_bytes = 0, output_bytes = 4;
  bool held = true, estimated = false, first_pass = false;
  std::uint64_t kept = 0;
};

// The bytes a sample a file's plugin holds beside the reader's buffers while the image is
// decoded whole: an interlaced PNG's image as stored, a JPEG's coefficients (a progressive
// file's), a plugin that decodes whole (WebP, camera raw, ...) its own copy; 0 for files read in
// strips. `in_strips`: ImageReader::reads_in_strips.
std::size_t decoder_sample_bytes(const std::string& format, std::size_t input_bytes, bool in_strips);

// The most a writer of `format` holds at once of an image of samples of `sample_bytes` bytes
// (ImageWriter's sample type) until it is committed, per sample: the encoded output and the
// plugin's buffers, from the peaks measured per format (docs/PERFORMANCE.md).
std::size_t encoded_sample_bytes(const std::string& format, std::size_t sample_bytes);

// The largest of the peaks of the phases around the denoising, beyond base_memory: the decode
// of a held image (its floats, the samples as read, the decoder's buffers), the noise estimate
// on it, a streamed run's first pass (the strips in flight and those kept), and the write of a
// held image (its floats beside the encoded output and a strip).
std::uint64_t around_denoising(const FileRun& run);

// The working memory of the noise estimate (denoise/noise_estimate.h) on an nx x ny image of
// `colours` planes at its peak, beside the planes themselves.
std::uint64_t noise_estimate_bytes(std::size_t nx, std::size_t ny, std::size_t colours);

// What the tiled path holds of the image while its tiles run, beyond its strips: a held image's
// floats, or a streamed one's encoded output and kept strips.
std::uint64_t tiled_image_bytes(const FileRun& run);

// A bound of the peak memory of one run on an nx x ny image of nc samples a pixel (alpha
// counted) with the method: the fixed part kFixedRunBytes with thread_stack_reserve, and
// whole_image_bytes. Measured peak resident sizes stay below it at every thread count.
std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method);

// What run_memory counts of the image: the whole-image buffers (with a fused method's
// fusion_bytes_per_sample), the method's bytes_per_plane_sample times the channel plane as the
// engine decomposes it (plane_geometry) and, for a fused method, its block matching's strips on
// every thread (the OpenMP thread count when called).
std::uint64_t whole_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method);

// The largest sample count nx*ny*nc that may fit in `available` bytes whatever the shape (the
// cheapest case per sample: four samples a pixel, no padding), capped at INT_MAX. An image of
// more samples cannot fit; one of fewer must still pass run_memory.
std::size_t affordable_samples(std::uint64_t available, const Method& method);

// What the tiled path holds of an image it keeps whole: the float samples and the encoded
// output (8 bytes a sample; the library's Python module).
std::uint64_t held_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc);

// The figures of a tiled run: workers and rows of tiles in flight, the working set of one tile,
// the strips, what the caller holds of the image, and the total with the fixed part (the largest
// of the tiles' phase and the phases around it).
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
// counted as strips. The total is the peak of the tiles' phase over `fixed` bytes (a fixed part
// for the program and its libraries by default), or `around` when that is more (the phases
// outside the tiles, over the same fixed part). The run takes all `threads` when it is not cut down for memory, else one
// thread a worker (plan.threads). workers is 0 when not even one worker fits; the figures are
// then those of one worker. A fused method on several tiles (Method::nonlocal_fusion) runs
// tasks of one thread each, up to `threads` at once whatever the tile count, and holds its risk
// tiles' estimates and a band of one row of tiles beside image_bytes (counted in plan.image).
TiledPlan plan_tiled_run(const TileGrid& grid, std::size_t colours, const Method& method,
                         int threads, std::uint64_t image_bytes, std::uint64_t budget,
                         std::size_t carried = 0, std::uint64_t fixed = kFixedRunBytes,
                         std::uint64_t around = 0);

}  // namespace pyrclean

#endif
