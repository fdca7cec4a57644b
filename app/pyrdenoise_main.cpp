// pyrdenoise: denoises a PNG that is already noisy, as it is, and writes the result as a PNG of
// the same kind (colour type and 8 or 16 bits). The noise deviation is given with --sigma or
// estimated from the image; alpha channels are copied through unchanged and only the colour
// channels are denoised, with the same fixed method as pyrclean.
// Errors and the estimate go to standard error. Exit status 0 after a complete run, 1 for an
// unreadable input, an unwritable output or a refused image, 2 for a bad command line.
#include <omp.h>
#include <unistd.h>

#include <cerrno>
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
#include "app/pyrdenoise_options.h"
#include "denoise/sigma_estimate.h"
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
  if (stdout_flushed()) return 0;
  return fail(std::string("cannot write to standard output: ") + std::strerror(errno));
}

std::string describe(const char* name) {
  return std::strcmp(name, "-") == 0 ? std::string("standard input") : "'" + std::string(name) + "'";
}

std::string too_large_for_memory(const char* name, std::uint64_t needed, std::uint64_t available) {
  const unsigned long long mb = 1000000;
  return describe(name) + " is too large for the memory left: denoising it needs about " +
         std::to_string(needed / mb + 1) + " MB, " + std::to_string(available / mb) + " MB are available";
}

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};

// The one-line progress display: rewritten in place after every band.
void show_band(const BandProgress& p) {
  std::fprintf(stderr, "\rpyrdenoise: channel %zu/%zu, band %d/%d", p.channel + 1, p.channels,
               p.done, p.bands);
  std::fflush(stderr);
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

  std::size_t nx = 0, ny = 0, nc = 0;
  int depth = 0;
  // An image beyond 32-bit sample counts or beyond the memory left is refused from its header,
  // before it is read; the exact memory check follows once the colour planes are known.
  const std::uint64_t available = available_memory();
  const std::size_t limit = affordable_samples(available, options.method);
  std::unique_ptr<float, FreeDeleter> image(
      io_png_read_f32_depth(options.input, &nx, &ny, &nc, &depth, limit));
  if (!image) {
    const bool sized = nx != 0 && ny != 0 && nc != 0;
    if (sized && nx * ny > INT_MAX / nc)
      return fail(describe(options.input) + " is too large: more than 2147483647 samples");
    if (sized && nx * ny * nc > limit)
      return fail(too_large_for_memory(options.input, run_memory(nx, ny, nc, options.method), available));
    return fail("cannot read " + describe(options.input) + " as a PNG image: " + io_png_read_failure());
  }
  if (same_file(options.output, options.input))
    return fail("the output '" + std::string(options.output) + "' is the input file");

  // Colour planes come first in the planar layout; an alpha plane, the last one, stays as read.
  const std::size_t colours = (nc == 2 || nc == 4) ? nc - 1 : nc;
  float sigma = options.sigma;
  if (!options.have_sigma) {
    const double estimate = estimate_sigma(image.get(), nx, ny, colours);
    if (estimate < 0.0)
      return fail("cannot estimate the noise of an image smaller than 2 x 2 pixels; give --sigma");
    sigma = static_cast<float>(estimate);
    if (!options.quiet) std::fprintf(stderr, "pyrdenoise: estimated noise sigma %.2f\n", sigma);
  }

  const std::uint64_t needed = run_memory(nx, ny, nc, options.method);
  if (needed > available) return fail(too_large_for_memory(options.input, needed, available));

  DenoiseSettings settings;
  settings.method = options.method;
  settings.threads = options.threads;
  const bool showProgress = !options.quiet && isatty(STDERR_FILENO);
  if (showProgress) settings.on_band = show_band;
  g_progress_open = showProgress;
  denoise_image(image.get(), nx, ny, colours, sigma, settings);
  end_progress_line();

  if (io_png_write_f32_depth(options.output, image.get(), nx, ny, nc, depth) != 0)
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
