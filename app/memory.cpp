#include "app/memory.h"

#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "denoise/tiled_image.h"

namespace {

// Calibration of run_memory from peak resident sizes measured at 1 and 15 threads on grey and
// colour images from 384 x 303 to 4000 x 3000 (the bound exceeds every one of them by 12% or
// more; the largest, 2949 MB for 4000 x 3000 colour at 15 threads, by 30%); the per-method part
// is each method's bytes_per_plane_sample.
constexpr std::uint64_t kFixedBytes = 64ull << 20;  // program, libraries, thread stacks
// Input, reference, channel planes, output, and the noisy image's copy with its encoding while
// it is written during the denoising.
constexpr std::uint64_t kBytesPerSample = 22;

// The value of a "Name:  <number> kB" line of a /proc file, in bytes; false when absent.
bool proc_field_bytes(const char* path, const char* name, std::uint64_t* bytes) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  bool found = false;
  const std::size_t length = std::strlen(name);
  while (!found && std::fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (std::strncmp(line, name, length) == 0 && std::sscanf(line + length, " %llu", &kib) == 1) {
      *bytes = static_cast<std::uint64_t>(kib) * 1024;
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

// A file holding one whole number (cgroup files); false for "max" or anything unreadable.
bool file_number(const char* path, std::uint64_t* value) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  unsigned long long v = 0;
  const bool ok = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  if (ok) *value = static_cast<std::uint64_t>(v);
  return ok;
}

// The address-space limit, or 0 when there is none.
std::uint64_t address_space_limit() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(as.rlim_cur);
}

// Address space the run's threads take beyond their data: one stack each for the OpenMP team,
// as many transform threads and the background PNG writer. A thread's stack is the stack limit,
// or the C library's 2 MiB when that is unlimited.
std::uint64_t thread_stacks() {
  rlimit stack{};
  std::uint64_t size = 2ull << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    size = static_cast<std::uint64_t>(stack.rlim_cur);
  return (2ull * static_cast<std::uint64_t>(omp_get_max_threads()) + 1) * size;
}

}  // namespace

void fit_heap_to_address_limit() {
  if (address_space_limit() != 0) mallopt(M_ARENA_MAX, 1);
}

std::uint64_t available_memory() {
  std::uint64_t available = UINT64_MAX, value = 0;
  if (proc_field_bytes("/proc/meminfo", "MemAvailable:", &value)) available = value;
  std::uint64_t limit = 0, used = 0;
  if (file_number("/sys/fs/cgroup/memory.max", &limit) &&
      file_number("/sys/fs/cgroup/memory.current", &used))
    available = std::min(available, limit > used ? limit - used : 0);
  if (const std::uint64_t cap = address_space_limit()) {
    std::uint64_t size = 0;
    proc_field_bytes("/proc/self/status", "VmSize:", &size);
    size += thread_stacks();
    available = std::min(available, cap > size ? cap - size : 0);
  }
  return available;
}

std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method) {
  const PlaneGeometry g = plane_geometry(method, ny, nx, number_of_scales(ny, nx));
  const std::uint64_t plane = static_cast<std::uint64_t>(g.rows()) * g.cols();
  return kFixedBytes + static_cast<std::uint64_t>(nx) * ny * nc * kBytesPerSample +
         plane * method.bytes_per_plane_sample;
}

std::size_t affordable_samples(std::uint64_t available, const Method& method) {
  if (available <= kFixedBytes) return 0;
  const std::uint64_t perSample = kBytesPerSample + method.bytes_per_plane_sample / 4;
  const std::uint64_t samples = (available - kFixedBytes) / perSample;
  return samples < static_cast<std::uint64_t>(INT_MAX) ? static_cast<std::size_t>(samples)
                                                       : static_cast<std::size_t>(INT_MAX);
}

namespace {

constexpr std::uint64_t kHeldBytesPerSample = 8;
constexpr std::uint64_t kEncodedBytesPerSample = 4;
// What a thread of a tile beyond its first holds: the transforms it has in flight, about five
// spectra of the tile's plane (measured: 5.2 MB a thread for a 384 x 384 colour tile).
constexpr std::uint64_t kBytesPerExtraThreadSample = 40;

}  // namespace

std::uint64_t held_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc) {
  return static_cast<std::uint64_t>(nx) * ny * nc * kHeldBytesPerSample;
}

std::size_t affordable_held_samples(std::uint64_t available) {
  if (available <= kFixedBytes) return 0;
  const std::uint64_t samples = (available - kFixedBytes) / kHeldBytesPerSample;
  return samples < static_cast<std::uint64_t>(INT_MAX) ? static_cast<std::size_t>(samples)
                                                       : static_cast<std::size_t>(INT_MAX);
}

std::uint64_t streamed_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc) {
  return static_cast<std::uint64_t>(nx) * ny * nc * kEncodedBytesPerSample;
}

TiledPlan plan_tiled_run(const TileGrid& grid, std::size_t colours, const Method& method, int threads,
                         std::uint64_t image_bytes, std::uint64_t budget, std::size_t carried) {
  const PlaneGeometry g = plane_geometry(tile_method(method, grid), grid.y.side, grid.x.side,
                                        number_of_scales(grid.y.side, grid.x.side));
  const std::uint64_t plane = static_cast<std::uint64_t>(g.rows()) * g.cols();
  // The tile buffer, the channel planes split from it, the noisy copy of the second stage and
  // the joined result.
  const std::uint64_t samples = static_cast<std::uint64_t>(grid.x.side) * grid.y.side * colours;
  TiledPlan plan;
  plan.per_tile = plane * method.bytes_per_tile_sample + 4 * samples * sizeof(float);
  plan.image = image_bytes;
  TiledSettings settings;
  settings.threads = threads;
  const std::size_t most = tiled_workers(grid, settings);
  for (std::size_t workers = most; workers >= 1; --workers) {
    // All threads when the run is not cut down for memory, else one a worker.
    settings.threads = workers == most ? threads : static_cast<int>(workers);
    plan.workers = workers;
    plan.threads = settings.threads;
    plan.rows_in_flight = tiled_rows_in_flight(grid, settings);
    plan.strips = tiled_buffer_bytes(grid, colours + carried, plan.rows_in_flight, workers);
    plan.total = kFixedBytes + image_bytes + plan.strips + workers * plan.per_tile +
                 tiled_extra_threads(grid, settings) * plane * kBytesPerExtraThreadSample;
    if (plan.total <= budget) return plan;
  }
  plan.workers = 0;
  return plan;
}
