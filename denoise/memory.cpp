#include "denoise/memory.h"

#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "denoise/tiled_image.h"

namespace pyrclean {


namespace {

// run_memory's calibration, above every peak measured (docs/PERFORMANCE.md, "The run's memory
// plan"); the per-method part is each method's bytes_per_plane_sample.
constexpr std::uint64_t kFixedBytes = kFixedRunBytes;
// Input, reference, channel planes, output, and the noisy image's copy with its encoding while
// it is written during the denoising.
constexpr std::uint64_t kBytesPerSample = 22;
// What the block matching of a fused run on the whole image holds per thread and per column of
// each channel (its strip of patch transforms), beside the pyramid's working set.
constexpr std::uint64_t kFusedThreadColumnBytes = 16ull << 10;
// The tiles a tiled fused run measures its risk on, whose estimates it holds until the weight is
// known (fused_denoise's choice, denoise/nonlocal_fusion.h).
constexpr std::uint64_t kFusedRiskTiles = 8;

// The resident size of pyrdenoise with its input's plugin open (above the sizes measured),
// counted when the process is smaller, so that the figures do not move with the few megabytes
// by which the resident size differs from run to run.
constexpr std::uint64_t kProgramBytes = 144ull << 20;
// What every pyrdenoise run adds to the resident size it is planned at, whatever the image (the
// output's plugin, FFTW's plans, the OpenMP runtime, the used part of the stacks), with room
// above the sizes measured.
constexpr std::uint64_t kLaterBytes = 32ull << 20;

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

std::uint64_t thread_stack_reserve() { return address_space_limit() != 0 ? thread_stacks() : 0; }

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
    available = std::min(available, cap > size ? cap - size : 0);
  }
  std::uint64_t resident = 0;
  if (available == UINT64_MAX || !proc_field_bytes("/proc/self/status", "VmRSS:", &resident))
    return available;
  return available + resident;
}

std::uint64_t base_memory() {
  std::uint64_t resident = 0;
  proc_field_bytes("/proc/self/status", "VmRSS:", &resident);
  return std::max(resident, kProgramBytes) + kLaterBytes + thread_stack_reserve();
}

std::uint64_t whole_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method) {
  const PlaneGeometry g = plane_geometry(method, ny, nx, number_of_scales(ny, nx));
  const std::uint64_t plane = static_cast<std::uint64_t>(g.rows()) * g.cols();
  const std::uint64_t samples = static_cast<std::uint64_t>(nx) * ny * nc;
  std::uint64_t bytes = samples * (kBytesPerSample + method.fusion_bytes_per_sample) +
                        plane * method.bytes_per_plane_sample;
  if (method.nonlocal_fusion)
    bytes += static_cast<std::uint64_t>(omp_get_max_threads()) * nx * nc * kFusedThreadColumnBytes;
  return bytes;
}

std::uint64_t run_memory(std::size_t nx, std::size_t ny, std::size_t nc, const Method& method) {
  return kFixedBytes + thread_stack_reserve() + whole_image_bytes(nx, ny, nc, method);
}

std::size_t affordable_samples(std::uint64_t available, const Method& method) {
  const std::uint64_t fixed = kFixedBytes + thread_stack_reserve();
  if (available <= fixed) return 0;
  const std::uint64_t perSample =
      kBytesPerSample + method.fusion_bytes_per_sample + method.bytes_per_plane_sample / 4;
  const std::uint64_t samples = (available - fixed) / perSample;
  return samples < static_cast<std::uint64_t>(INT_MAX) ? static_cast<std::size_t>(samples)
                                                       : static_cast<std::size_t>(INT_MAX);
}

namespace {

constexpr std::uint64_t kHeldBytesPerSample = 8;
// What a thread of a tile beyond its first holds: the transforms it has in flight, about five
// spectra of the tile's plane.
constexpr std::uint64_t kBytesPerExtraThreadSample = 40;
// The noise estimate's working memory at its peak. The default, the camera-noise estimate: the
// image in the denoiser's domain twice (a plane list and a copy, 8 bytes a sample) with its
// blocks' figures (docs/PERFORMANCE.md, "Camera-noise estimate": 88 MB above the plain
// estimate's peak on 2400 x 1600 colour); the plain one's, the fit of the Poisson-Gaussian line,
// a 24-byte record of every 2 x 2 block of every plane (6 bytes a sample; the records' vectors
// are sized once) and the 2 x 2 details of one plane in doubles (6 bytes a pixel), is less.
constexpr std::uint64_t kEstimateBytesPerSample = 14;
constexpr std::uint64_t kEstimateBytesPerPixel = 6;
// Rows a strip of the held image's write and of the streamed first pass (pyrdenoise's
// kPassRows), and the strips of the first pass held at once: the one summed, the one decoded
// beside it, each as read and as floats, and the sums' rows.
constexpr std::uint64_t kStripRows = 128;
constexpr std::uint64_t kPassStrips = 4;

std::uint64_t samples_of(const FileRun& run) {
  return static_cast<std::uint64_t>(run.nx) * run.ny * run.nc;
}

}  // namespace

std::uint64_t held_image_bytes(std::size_t nx, std::size_t ny, std::size_t nc) {
  return static_cast<std::uint64_t>(nx) * ny * nc * kHeldBytesPerSample;
}

std::size_t decoder_sample_bytes(const std::string& format, std::size_t input_bytes, bool in_strips) {
  if (in_strips) return 0;
  if (format == "png") return input_bytes;  // interlaced: the plugin holds the image as stored
  if (format == "jpeg") return 2;           // a progressive file's coefficients, 16 bits each
  return 4;
}

std::size_t encoded_sample_bytes(const std::string& format, std::size_t sample_bytes) {
  if (format == "jpeg") return 2;
  if (format == "webp") return 8;
  if (format == "png") return 3 * sample_bytes + 1;
  if (format == "tiff") return 2 * sample_bytes + 1;
  return 2 * sample_bytes + 2;  // OpenEXR and the rest
}

std::uint64_t around_denoising(const FileRun& run) {
  const std::uint64_t samples = samples_of(run);
  const std::uint64_t strip = kStripRows * run.nx * run.nc * (sizeof(float) + run.input_bytes);
  if (!run.held) return run.first_pass ? run.kept + kPassStrips * strip : 0;
  const std::uint64_t floats = samples * sizeof(float);
  const std::uint64_t decode = floats + samples * (run.input_bytes + run.decoder_bytes);
  const std::uint64_t estimate =
      run.estimated ? floats + noise_estimate_bytes(run.nx, run.ny, run.colours) : 0;
  const std::uint64_t write = floats + samples * run.output_bytes + 2 * strip;
  return std::max({decode, estimate, write});
}

std::uint64_t noise_estimate_bytes(std::size_t nx, std::size_t ny, std::size_t colours) {
  return static_cast<std::uint64_t>(nx) * ny * (colours * kEstimateBytesPerSample + kEstimateBytesPerPixel);
}

std::uint64_t tiled_image_bytes(const FileRun& run) {
  const std::uint64_t samples = samples_of(run);
  return run.held ? samples * sizeof(float) : samples * run.output_bytes + run.kept;
}

TiledPlan plan_tiled_run(const TileGrid& grid, std::size_t colours, const Method& method, int threads,
                         std::uint64_t image_bytes, std::uint64_t budget, std::size_t carried,
                         std::uint64_t fixed, std::uint64_t around) {
  const PlaneGeometry g = plane_geometry(tile_method(method, grid), grid.y.side, grid.x.side,
                                        number_of_scales(grid.y.side, grid.x.side));
  const std::uint64_t plane = static_cast<std::uint64_t>(g.rows()) * g.cols();
  // The tile buffer, the channel planes split from it, the noisy copy of the second stage and
  // the joined result.
  const std::uint64_t samples = static_cast<std::uint64_t>(grid.x.side) * grid.y.side * colours;
  TiledPlan plan;
  plan.per_tile = plane * method.bytes_per_tile_sample + 4 * samples * sizeof(float);
  TiledSettings settings;
  settings.threads = threads;
  // A fused run on several tiles runs tasks of one thread each (a tile's estimates, a risk
  // tile's probes), as many at once as it has threads, and holds its risk tiles' two estimates
  // and a band of one row of tiles beside the image.
  const bool tasks = method.nonlocal_fusion && grid.tiles() > 1;
  if (method.nonlocal_fusion)
    image_bytes +=
        std::min<std::uint64_t>(grid.tiles(), kFusedRiskTiles) * samples * 2 * sizeof(float) +
        static_cast<std::uint64_t>(grid.y.side) * grid.x.length * colours * sizeof(float);
  plan.image = image_bytes;
  const std::size_t most =
      tasks ? static_cast<std::size_t>(threads > 0 ? threads : std::max(omp_get_max_threads(), 1))
            : tiled_workers(grid, settings);
  for (std::size_t workers = most; workers >= 1; --workers) {
    // All threads when the run is not cut down for memory, else one a worker.
    settings.threads = workers == most ? threads : static_cast<int>(workers);
    plan.workers = workers;
    plan.threads = settings.threads;
    plan.rows_in_flight = tiled_rows_in_flight(grid, settings);
    plan.strips = tiled_buffer_bytes(grid, colours + carried, plan.rows_in_flight, workers);
    const std::uint64_t extra =
        tasks ? 0 : tiled_extra_threads(grid, settings) * plane * kBytesPerExtraThreadSample;
    plan.total = fixed + std::max(around, image_bytes + plan.strips + workers * plan.per_tile + extra);
    if (plan.total <= budget) return plan;
  }
  plan.workers = 0;
  return plan;
}

}  // namespace pyrclean
