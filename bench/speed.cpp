// pyrclean_speed: the speed and memory benchmark of the whole experiment.
//
//   pyrclean_speed [--cases LIST] [--mode METHOD] [--threads N] [--repeat K] [--tiles]
//   pyrclean_speed --estimators [--cases LIST] [--threads N] [--repeat K]
//   pyrclean_speed --write-case NAME FILE
//   pyrclean_speed --fma-rate
//
// Cases (LIST is comma-separated, default the first four):
//   camera           data/camera.png, 512 x 512 grey
//   chelsea          data/chelsea.png, 451 x 300 colour
//   grey2048         camera tiled by mirroring to 2048 x 2048
//   colour4000x3000  chelsea tiled by mirroring to 4000 x 3000 (width x height)
//   greyWxH          camera tiled by mirroring to W x H (e.g. grey1024x1024), for other sizes
//   colourWxH        chelsea tiled by mirroring to W x H
// Every case runs the program's steps at sigma 25 with noise seed 1: add noise, denoise, form the
// difference image, write the noisy, denoised and difference PNGs into a temporary folder. Each
// case runs in its own child process, so its peak resident memory is its own.
//
// --threads N runs everything with N threads (the OpenMP default of the child process and the
// subband loop's count); without it the OpenMP runtime's default applies (OMP_NUM_THREADS or
// the core count).
//
// Printed per case: wall and CPU time of the steps (user + system), the thread count, the
// parallel efficiency wall / (CPU / threads), peak resident memory, the wall time of each phase
// (noise, the image and noise pyramid builds, the subband loop and the reconstruction summed over
// channels, PNG writing; "other" is the rest: colour transform, padding, the noise delta image,
// splitting and joining channels; the second stage of fast is a phase of its own), the number of
// double exponentials a product of Gaussian factors would take (13 * N per interior position,
// over every denoised band; the estimator itself takes 13 per position with the posterior rules
// and none with map), the exp floor (that many exp calls at the rate this machine gives in a
// single-threaded loop) and CPU / floor.
//
// --estimators runs map, posterior and fast on each case (default: camera on one thread) and
// divides each CPU time by the same floor, that of map's layout (4 orientations), so the three
// figures compare the methods against the exponentials the product form of pyrclean's method
// takes.
//
// --repeat K runs every case K times (default 1) and prints its fastest run (least CPU time); the
// exp rate is then the best of its first five measurements and of one more before every run, so
// that a machine whose speed varies is measured at its best for both.
//
// --tiles denoises on pyrdenoise's tile grid (denoise/tiled.h) instead of the whole image, the
// tiles one after another (each on the threads given): the image goes to the opponent space once,
// the noise covariances of the tile size are measured once before the first tile (their time,
// with the filter sets', is the noise pyramid's), and every tile's window, mirrored at the image
// border, goes through denoise_channels with the tile grid's method; each tile's core is copied
// back (pyrdenoise cross-fades the tiles instead). The phases are those of the tiles summed.
//
// --write-case writes the case's clean image as a PNG (for bench/compare --large).
//
// --fma-rate prints this machine's single-thread multiply-add rate in G flop/s (a multiply-add is
// 2 flops), the best of several runs of independent multiply-adds on registers: first with the
// instructions the build targets without -march (SSE2: 4 floats, a multiply and an add), then
// with AVX2 and FMA (8 floats, one fused instruction), if the CPU has them, else 0.
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "denoise/color.h"
#include "denoise/denoise_image.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"
#include "app/frontend.h"
#include "app/noise.h"
#include "app/outputs.h"
#include "io/io_png.h"

using namespace pyrclean;

namespace {

constexpr float kSigma = 25.0f;
constexpr std::uint32_t kSeed = 1;

Image read_bundled(const char* name) {
  const std::string path = std::string(PYRCLEAN_DATA_DIR) + "/" + name;
  Image image = io_png_read_f32(path.c_str());
  if (image.samples.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return image;
}

// Index into a side of n samples for position k of a plane that repeats it mirrored.
std::size_t mirrored(std::size_t k, std::size_t n) {
  const std::size_t m = k % (2 * n);
  return m < n ? m : 2 * n - 1 - m;
}

Image tile_mirrored(const Image& source, std::size_t nx, std::size_t ny) {
  Image image{nx, ny, source.nc, std::vector<float>(nx * ny * source.nc)};
  for (std::size_t c = 0; c < source.nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x)
        image.samples[(c * ny + y) * nx + x] =
            source.samples[(c * source.ny + mirrored(y, source.ny)) * source.nx +
                           mirrored(x, source.nx)];
  return image;
}

const char* const kCases[] = {"camera", "chelsea", "grey2048", "colour4000x3000"};

// A tiled case: "grey" or "colour" followed by WxH, both sides from 1 to 2^16.
bool tiled_size(const std::string& name, const std::string& prefix, std::size_t& nx,
                std::size_t& ny) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  unsigned long w = 0, h = 0;
  char end = 0;
  if (std::sscanf(name.c_str() + prefix.size(), "%lux%lu%c", &w, &h, &end) != 2) return false;
  if (w < 1 || h < 1 || w > 65536 || h > 65536) return false;
  nx = w;
  ny = h;
  return true;
}

bool make_case(const std::string& name, Image& image) {
  std::size_t nx = 0, ny = 0;
  if (name == "camera")
    image = read_bundled("camera.png");
  else if (name == "chelsea")
    image = read_bundled("chelsea.png");
  else if (name == "grey2048")
    image = tile_mirrored(read_bundled("camera.png"), 2048, 2048);
  else if (tiled_size(name, "grey", nx, ny))
    image = tile_mirrored(read_bundled("camera.png"), nx, ny);
  else if (tiled_size(name, "colour", nx, ny))
    image = tile_mirrored(read_bundled("chelsea.png"), nx, ny);
  else
    return false;
  return true;
}

bool known_case(const std::string& name) {
  std::size_t nx = 0, ny = 0;
  return std::find(std::begin(kCases), std::end(kCases), name) != std::end(kCases) ||
         tiled_size(name, "grey", nx, ny) || tiled_size(name, "colour", nx, ny);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

// What a case's child process reports to the parent.
struct CaseResult {
  std::size_t nx, ny, nc;
  int threads;
  double wall, cpu, noise, png;
  long peakKiB;
  EngineTiming engine;
};

// The tiles of --tiles: samples (planar, nx x ny x nc) denoised tile by tile, each core copied
// back; the phases into timing.
void denoise_on_tiles(std::vector<float>& samples, std::size_t nx, std::size_t ny, std::size_t nc,
                      DenoiseSettings settings, EngineTiming& timing) {
  const TileGrid grid = tile_grid(nx, ny);
  PyramidFilters filters;
  NoiseCovariances noise;
  settings.method = tile_method(settings.method, grid);
  settings.filters = &filters;
  const double start = now();
  measure_image_noise(grid.x.side, grid.y.side, nc, kSigma, settings, noise);
  timing.noise_pyramid += now() - start;
  timing.pyramids += now() - start;
  settings.noise_cache = &noise;
  settings.opponent = nc == 3;
  const std::size_t plane = nx * ny;
  float* const image = samples.data();
  if (nc == 3) ColorTransform(image, image + plane, image + 2 * plane, plane, ColorDirection::to_opponent);
  std::vector<float> out(samples.size());
  for (std::size_t ty = 0; ty < grid.y.count; ++ty)
    for (std::size_t tx = 0; tx < grid.x.count; ++tx) {
      PlaneList planes(nc, Plane(grid.y.side, grid.x.side));
      for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t i = 0; i < grid.y.side; ++i)
          for (std::size_t j = 0; j < grid.x.side; ++j)
            planes[c](i, j) = image[c * plane + tile_source(grid.y, ty, i) * nx +
                                    tile_source(grid.x, tx, j)];
      denoise_channels(planes, kSigma, settings);
      const TileSpan ys = tile_core(grid.y, ty), xs = tile_core(grid.x, tx);
      const std::ptrdiff_t top = tile_window(grid.y, ty).begin, left = tile_window(grid.x, tx).begin;
      for (std::size_t c = 0; c < nc; ++c)
        for (std::ptrdiff_t y = ys.begin; y < ys.end; ++y)
          for (std::ptrdiff_t x = xs.begin; x < xs.end; ++x)
            out[c * plane + static_cast<std::size_t>(y) * nx + static_cast<std::size_t>(x)] =
                planes[c](static_cast<std::size_t>(y - top), static_cast<std::size_t>(x - left));
    }
  samples = std::move(out);
}

CaseResult run_case(const Image& clean, const Method& method, int threads, bool tiles,
                    const std::string& folder) {
  CaseResult result{};
  result.nx = clean.nx;
  result.ny = clean.ny;
  result.nc = clean.nc;
  result.threads = threads > 0 ? threads : omp_get_max_threads();
  const int count = static_cast<int>(clean.samples.size());
  const double wall0 = now(), cpu0 = cpu_seconds();

  std::vector<float> image = clean.samples;
  addnoise_seeded(image.data(), count, kSigma, kSeed);
  const double noiseEnd = now();
  const std::string noisyName = folder + "/noisy.png";
  // PNG time is what the main thread spends on the PNGs: starting the noisy image's write,
  // waiting for it after the denoising, and the other two images.
  const std::string denoisedName = folder + "/denoised.png";
  const std::string differenceName = folder + "/difference.png";
  double pngStart = now();
  ImageOutput noisy, denoisedOut, differenceOut;
  bool written = noisy.open(noisyName.c_str()) && denoisedOut.open(denoisedName.c_str()) &&
                 differenceOut.open(differenceName.c_str());
  if (written) noisy.start(image, clean.nx, clean.ny, clean.nc);
  double png = now() - pngStart;

  DenoiseSettings settings;
  settings.method = method;
  settings.threads = threads;
  settings.timing = &result.engine;
  if (tiles)
    denoise_on_tiles(image, clean.nx, clean.ny, clean.nc, settings, result.engine);
  else
    denoise_image(image.data(), clean.nx, clean.ny, clean.nc, kSigma, settings);

  pngStart = now();
  written = written && noisy.wait();
  png += now() - pngStart;
  std::vector<float> difference = difference_image(clean.samples.data(), image.data(), count, kSigma);
  pngStart = now();
  if (written) {
    differenceOut.start(std::move(difference), clean.nx, clean.ny, clean.nc);
    written = denoisedOut.write(image.data(), clean.nx, clean.ny, clean.nc) &&
              differenceOut.wait() && noisy.commit() && denoisedOut.commit() &&
              differenceOut.commit();
  }
  png += now() - pngStart;
  if (!written) {
    std::fprintf(stderr, "cannot write the PNG outputs into %s\n", folder.c_str());
    std::exit(1);
  }

  result.wall = now() - wall0;
  result.cpu = cpu_seconds() - cpu0;
  result.noise = noiseEnd - wall0;
  result.png = png;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  result.peakKiB = usage.ru_maxrss;
  return result;
}

// Runs one case in a child process (no OpenMP thread exists in this process before the fork:
// the parent never enters a parallel region) and returns what the child reports.
bool run_in_child(const std::string& name, const Method& method, int threads, bool tiles,
                  const std::string& folder, CaseResult& result) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    // N threads for the whole run: the subband loop, and the pyramid and every other OpenMP
    // default as well.
    if (threads > 0) omp_set_num_threads(threads);
    Image clean;
    make_case(name, clean);
    const CaseResult r = run_case(clean, method, threads, tiles, folder);
    const ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  std::size_t got = 0;
  char* bytes = reinterpret_cast<char*>(&result);
  while (got < sizeof result) {
    const ssize_t n = read(fds[0], bytes + got, sizeof result - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == sizeof result && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds per double exp call on this machine: the best of `runs` single-threaded runs over
// arguments spread like the estimator's exponents (-20 ... 0).
double seconds_per_exp(int runs) {
  constexpr int kArguments = 4096;
  constexpr long kCalls = 1L << 25;
  std::vector<double> arguments(kArguments);
  for (int i = 0; i < kArguments; ++i) arguments[i] = -20.0 * ((i * 2654435761u) % 65536) / 65536.0;
  double best = 1e30, sink = 0.0;
  for (int run = 0; run < runs; ++run) {
    const double start = now();
    double sum = 0.0;
    for (long k = 0; k < kCalls; ++k) sum += std::exp(arguments[k & (kArguments - 1)]);
    const double seconds = now() - start;
    sink += sum;
    if (seconds < best) best = seconds;
  }
  if (sink == 42.0) std::puts("");  // keeps the sums observable
  return best / kCalls;
}

// Flops per second of `Chains` independent chains of v = v * m + a on vectors V, one thread,
// the best of five runs.
template <typename V, int Chains>
__attribute__((always_inline)) inline double multiply_add_rate() {
  constexpr long kSteps = 1L << 24;
  V v[Chains], m, a;
  for (int c = 0; c < Chains; ++c) v[c] = V{} + 1.0f + c * 1e-3f;
  m = V{} + 0.999999f;
  a = V{} + 1e-6f;
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    const double start = now();
    for (long k = 0; k < kSteps; ++k) {
      #pragma GCC unroll 16
      for (int c = 0; c < Chains; ++c) v[c] = v[c] * m + a;
      asm volatile("" : "+x"(m));  // keeps the loop from being folded
    }
    best = std::max(best, 2.0 * sizeof(V) / sizeof(float) * Chains * kSteps / (now() - start));
  }
  float sink = 0.0f;
  for (int c = 0; c < Chains; ++c) sink += v[c][0];
  if (sink == 42.0f) std::puts("");  // keeps the results observable
  return best;
}

typedef float Sse2Floats __attribute__((vector_size(16)));
typedef float Avx2Floats __attribute__((vector_size(32)));

double sse2_rate() { return multiply_add_rate<Sse2Floats, 12>(); }

__attribute__((target("avx2,fma"))) double avx2_fma_rate() {
  return multiply_add_rate<Avx2Floats, 12>();
}

int fma_rate() {
  const bool fusedUnit = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const double fused = fusedUnit ? avx2_fma_rate() : 0.0;
  std::printf("%.2f %.2f\n", sse2_rate() / 1e9, fused / 1e9);
  return 0;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

int usage() {
  std::fprintf(stderr,
               "usage: pyrclean_speed [--cases LIST] [--mode METHOD] [--threads N] [--repeat K] [--tiles]\n"
               "       pyrclean_speed --estimators [--cases LIST] [--threads N] [--repeat K]\n"
               "       pyrclean_speed --write-case NAME FILE\n"
               "       pyrclean_speed --fma-rate\n"
               "cases: camera chelsea grey2048 colour4000x3000 greyWxH colourWxH\n");
  return 2;
}

int write_case(const char* name, const char* file) {
  Image image;
  if (!make_case(name, image)) return usage();
  if (io_png_write_f32(file, image.samples.data(), image.nx, image.ny, image.nc) != 0) {
    std::fprintf(stderr, "cannot write %s\n", file);
    return 1;
  }
  return 0;
}

}  // namespace

// One table row: wall and CPU time, efficiency, peak memory, the phases, and CPU over `floor`.
void print_header(const char* first) {
  std::printf("%-22s %-12s %3s %8s %8s %5s %8s | %6s %7s %7s %8s %7s %6s %6s %6s | %7s %7s %6s\n",
              first, "size", "thr", "wall s", "CPU s", "eff", "peak MB", "noise", "img pyr",
              "nse pyr", "subbands", "recon", "2nd st", "PNG", "other", "Gexp", "floor s",
              "CPU/fl");
}

void print_row(const std::string& label, const CaseResult& r, long long exps, double floor) {
  const EngineTiming& e = r.engine;
  const double other = r.wall - r.noise - r.png - e.pyramids - e.subbands - e.reconstruction -
                       e.second_stage;
  const std::string size =
      std::to_string(r.nx) + "x" + std::to_string(r.ny) + "x" + std::to_string(r.nc);
  std::printf(
      "%-22s %-12s %3d %8.2f %8.2f %5.2f %8.0f | %6.2f %7.2f %7.2f %8.2f %7.2f %6.2f %6.2f %6.2f | "
      "%7.2f %7.2f %6.2f\n",
      label.c_str(), size.c_str(), r.threads, r.wall, r.cpu, r.wall / (r.cpu / r.threads),
      r.peakKiB / 1024.0, r.noise, e.image_pyramid, e.noise_pyramid, e.subbands,
      e.reconstruction, e.second_stage, r.png, other, exps * 1e-9, floor, r.cpu / floor);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  std::vector<std::string> cases(std::begin(kCases), std::end(kCases));
  const Method* method = find_method("map");
  int threads = 0, repeats = 1;
  bool estimators = false, casesGiven = false, tiles = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--write-case" && a + 2 < argc) return write_case(argv[a + 1], argv[a + 2]);
    if (arg == "--fma-rate") return fma_rate();
    if (arg == "--estimators") {
      estimators = true;
      continue;
    }
    if (arg == "--tiles") {
      tiles = true;
      continue;
    }
    if (a + 1 >= argc) return usage();
    if (arg == "--cases") {
      cases = split_list(argv[++a]);
      casesGiven = true;
    }
    else if (arg == "--mode") {
      method = find_method(argv[++a]);
      if (!method || method->nonlocal_fusion) return usage();  // the pyramid's phases only
    } else if (arg == "--threads")
      threads = std::atoi(argv[++a]);
    else if (arg == "--repeat") {
      repeats = std::atoi(argv[++a]);
      if (repeats < 1) return usage();
    } else
      return usage();
  }
  // --estimators: camera on one thread unless told otherwise.
  if (estimators && !casesGiven) cases = {"camera"};
  if (estimators && threads == 0) threads = 1;
  for (const std::string& name : cases)
    if (!known_case(name)) return usage();

  char folderTemplate[] = "/tmp/pyrclean_speed.XXXXXX";
  if (!mkdtemp(folderTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = folderTemplate;
  double expSeconds = seconds_per_exp(5);
  // The fastest of `repeats` runs of a case (least CPU), the exp rate re-measured before each.
  const auto fastest = [&](const std::string& name, const Method& m, CaseResult& best) {
    bool any = false;
    for (int k = 0; k < repeats; ++k) {
      if (repeats > 1) expSeconds = std::min(expSeconds, seconds_per_exp(1));
      CaseResult r;
      if (!run_in_child(name, m, threads, tiles, folder, r)) return false;
      if (!any || r.cpu < best.cpu) best = r;
      any = true;
    }
    return true;
  };
  int status = 0;
  if (estimators) {
    // Every method against the floor of the product form of map's layout on the same case.
    std::printf("sigma 25, seed 1, fastest of %d; floor: map's 13 * N exponentials per position "
                "at the best exp rate measured\n",
                repeats);
    print_header("case and method");
    for (const std::string& name : cases) {
      std::vector<std::pair<std::string, CaseResult>> rows;
      for (const char* methodName : {"map", "posterior", "fast"}) {
        CaseResult r;
        if (!fastest(name, *find_method(methodName), r)) {
          std::printf("%-22s failed\n", (name + " " + methodName).c_str());
          status = 1;
          break;
        }
        rows.emplace_back(name + " " + methodName, r);
      }
      if (rows.empty()) continue;
      const long long exps = rows.front().second.engine.estimator_exps;
      for (const auto& [label, r] : rows) print_row(label, r, exps, exps * expSeconds);
    }
  } else {
    std::printf("sigma 25, seed 1, mode %s, fastest of %d%s\n", method->name, repeats,
                tiles ? ", on the tile grid" : "");
    print_header("case");
    for (const std::string& name : cases) {
      CaseResult r;
      if (!fastest(name, *method, r)) {
        std::printf("%-22s failed\n", name.c_str());
        status = 1;
        continue;
      }
      print_row(name, r, r.engine.estimator_exps, r.engine.estimator_exps * expSeconds);
    }
  }
  std::printf("exp: %.2f ns per call (single thread, best measured)\n", expSeconds * 1e9);
  for (const char* file : {"noisy.png", "denoised.png", "difference.png"})
    std::remove((folder + "/" + file).c_str());
  rmdir(folder.c_str());
  return status;
}
