// pyrdenoise: denoises a PNG that is already noisy, as it is, and writes the result as a PNG of
// the same kind (colour type and 8 or 16 bits). The noise model (Gaussian or Poisson-Gaussian)
// and its figures are given with --sigma or --noise or estimated from the image; alpha channels are copied through unchanged and only the colour
// channels are denoised, with the same fixed method as pyrclean. Methods that keep their quality
// on tiles run on the library's tile grid (every core busy, memory bounded by the tile size and
// the width); map runs on the whole image.
// Errors and the estimate go to standard error. Exit status 0 after a complete run, 1 for an
// unreadable input, an unwritable output or a refused image, 2 for a bad command line.
#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "denoise/denoise_image.h"
#include "app/frontend.h"
#include "app/memory.h"
#include "app/progress.h"
#include "app/pyrdenoise_options.h"
#include "denoise/noise_estimate.h"
#include "denoise/tiled_image.h"
#include "io/io_png.h"
#include "io/output_file.h"

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// True while the progress display's line is open: it is ended before any later message.
bool g_progress_open = false;

void end_progress_line() {
  if (g_progress_open) std::fputc('\n', stderr);
  g_progress_open = false;
}

int fail(const std::string& message) {
  end_progress_line();
  std::fprintf(stderr, "pyrdenoise: %s\n", message.c_str());
  return kFailed;
}

// The exit status once everything meant for standard output has been given to it: a write that
// failed there (a full disk, a closed pipe) is a failure too.
int stdout_checked() {
  const std::string failure = stdout_failure();
  return failure.empty() ? 0 : fail("cannot write to standard output: " + failure);
}

std::string describe(const char* name) {
  return std::strcmp(name, "-") == 0 ? std::string("standard input") : "'" + std::string(name) + "'";
}

std::string too_large_for_memory(const char* name, std::uint64_t needed, std::uint64_t available) {
  const unsigned long long mb = 1000000;
  return describe(name) + " is too large for the memory left: denoising it needs about " +
         std::to_string(needed / mb + 1) + " MB, " + std::to_string(available / mb) + " MB are available";
}

std::uint64_t megabytes(std::uint64_t bytes) { return (bytes + 999999) / 1000000; }

// The whole-image run of the methods that do not hold their quality on tiles.
void denoise_whole(float* image, std::size_t nx, std::size_t ny, std::size_t colours,
                   const NoiseModel& model, const PyrdenoiseOptions& options,
                   ProgressDisplay* display) {
  DenoiseSettings settings;
  settings.method = options.method;
  settings.threads = options.threads;
  settings.clip_correction = options.clip_correction;
  if (display)
    settings.on_band = [display](const BandProgress& p) {
      display->update(p.channel * p.bands + p.done, p.channels * p.bands);
    };
  denoise_image(image, nx, ny, colours, model, settings);
}

int run(int argc, char** argv) {
  PyrdenoiseOptions options;
  std::string error;
  switch (parse_pyrdenoise_options(argc, argv, &options, &error)) {
    case PARSE_HELP:
      std::fputs(pyrdenoise_help().c_str(), stdout);
      return stdout_checked();
    case PARSE_VERSION:
      std::printf("pyrdenoise %s\n", PYRDENOISE_VERSION);
      return stdout_checked();
    case PARSE_ERROR:
      std::fprintf(stderr, "pyrdenoise: %s\n%s\n", error.c_str(), pyrdenoise_usage());
      return kBadUsage;
    case PARSE_RUN:
      break;
  }
  fit_heap_to_address_limit();
  // -j bounds every thread of the run: the denoising takes it from the settings, the output
  // encoding from the OpenMP default, and the memory check counts them.
  if (options.threads > 0) omp_set_num_threads(options.threads);

  // An image beyond 32-bit sample counts or beyond the memory left is refused from its header,
  // before it is read; the exact memory check follows once the colour planes are known.
  const std::uint64_t available = available_memory();
  const std::uint64_t budget = options.max_memory > 0 ? std::min(options.max_memory, available) : available;
  const bool tiled = options.method.tiled;
  const std::size_t limit = tiled ? affordable_held_samples(budget) : affordable_samples(budget, options.method);
  Image image = io_png_read_f32_depth(options.input, limit);
  const std::size_t nx = image.nx, ny = image.ny, nc = image.nc;
  if (image.samples.empty()) {
    const bool sized = nx != 0 && ny != 0 && nc != 0;
    if (sized && nx * ny > INT_MAX / nc)
      return fail(describe(options.input) + " is too large: more than 2147483647 samples");
    if (sized && nx * ny * nc > limit)
      return fail(too_large_for_memory(
          options.input, tiled ? held_image_bytes(nx, ny, nc) : run_memory(nx, ny, nc, options.method), budget));
    return fail("cannot read " + describe(options.input) + " as a PNG image: " + io_png_read_failure());
  }
  if (same_file(options.output, options.input))
    return fail("the output '" + std::string(options.output) + "' is the input file");

  // Colour planes come first in the planar layout; an alpha plane, the last one, stays as read.
  const std::size_t colours = (nc == 2 || nc == 4) ? nc - 1 : nc;
  NoiseModel model;
  if (options.have_sigma) {
    model = gaussian_noise(options.sigma);
  } else if (options.have_ab) {
    model = poisson_gaussian_noise(options.a, options.b);
  } else {
    if (nx < 2 || ny < 2)
      return fail("cannot estimate the noise of an image smaller than 2 x 2 pixels; give --sigma");
    const NoiseEstimate estimate =
        estimate_noise(image.samples.data(), nx, ny, colours, image.depth == 16 ? 1.0 / 257.0 : 1.0,
                       options.noise);
    model = estimate.model;
    if (!options.quiet) {
      if (model.kind == NoiseKind::gaussian)
        std::fprintf(stderr, "pyrdenoise: estimated noise sigma %.2f\n", model.sigma);
      else
        std::fprintf(stderr, "pyrdenoise: estimated noise poisson-gaussian a %.4g b %.4g\n",
                     model.a, model.b);
      for (NoiseWarning w : estimate.warnings)
        std::fprintf(stderr, "pyrdenoise: warning: %s\n", noise_warning_text(w));
    }
  }

  std::unique_ptr<ProgressDisplay> display;
  if (!options.quiet && (options.progress || isatty(STDERR_FILENO)))
    display = std::make_unique<ProgressDisplay>(stderr, options.progress);
  g_progress_open = display && !options.progress;
  if (tiled) {
    const TileGrid grid = tile_grid(nx, ny);
    const TiledPlan plan = plan_tiled_run(grid, colours, options.method, options.threads,
                                          held_image_bytes(nx, ny, nc), budget);
    if (options.verbose)
      std::fprintf(stderr,
                   "pyrdenoise: %zu x %zu tiles of %zu x %zu (core %zu, margin %zu), %zu at once, "
                   "%zu rows of tiles in flight\n"
                   "pyrdenoise: memory: %llu MB a tile, %llu MB of strips, %llu MB of image, "
                   "about %llu MB in all; %llu MB available\n",
                   grid.x.count, grid.y.count, grid.x.side, grid.y.side, grid.x.core, grid.x.margin,
                   plan.workers, plan.rows_in_flight, (unsigned long long)megabytes(plan.per_tile),
                   (unsigned long long)megabytes(plan.strips), (unsigned long long)megabytes(plan.image),
                   (unsigned long long)megabytes(plan.total), (unsigned long long)megabytes(budget));
    if (plan.workers == 0) return fail(too_large_for_memory(options.input, plan.total, budget));
    TiledImageSettings settings;
    settings.method = options.method;
    settings.threads = static_cast<int>(plan.workers);
    if (display) settings.progress = [&](std::size_t done, std::size_t total) { display->update(done, total); };
    denoise_under_model(image.samples.data(), nx, ny, colours, model, options.clip_correction, [&](float sigma) {
      denoise_image_tiled(image.samples.data(), nx, ny, colours, sigma, settings);
    });
  } else {
    const std::uint64_t needed = run_memory(nx, ny, nc, options.method);
    if (options.verbose)
      std::fprintf(stderr, "pyrdenoise: the whole image at once: about %llu MB; %llu MB available\n",
                   (unsigned long long)megabytes(needed), (unsigned long long)megabytes(budget));
    if (needed > budget) return fail(too_large_for_memory(options.input, needed, budget));
    denoise_whole(image.samples.data(), nx, ny, colours, model, options, display.get());
  }
  end_progress_line();

  if (io_png_write_f32_depth(options.output, image.samples.data(), nx, ny, nc, image.depth) != 0)
    return fail((std::strcmp(options.output, "-") == 0
                     ? std::string("cannot write the image to standard output")
                     : "cannot write '" + std::string(options.output) + "'") +
                ": " + std::strerror(errno));
  return stdout_checked();
}

}  // namespace

int main(int argc, char** argv) {
  remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory");
  }
}
