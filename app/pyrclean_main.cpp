// pyrclean: the denoising experiment. Reads a clean PNG, adds white Gaussian noise of deviation
// sigma, writes the noisy image, denoises every channel (colour images in the opponent colour
// space), writes the denoised image and a scaled difference image, and on request reports PSNR
// and RMSE. Messages go to standard output, or to standard error when an output image goes to
// standard output. Exit status 0 after a complete run, 1 after any reported failure.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/denoise_image.h"
#include "app/frontend.h"
#include "app/measures.h"
#include "denoise/memory.h"
#include "denoise/run.h"
#include "app/noise.h"
#include "app/outputs.h"
#include "io/io_png.h"
#include "io/output_file.h"

using namespace pyrclean;

namespace {

FILE* g_messages = stdout;
// True while the line of band numbers is open: it is ended before any later message.
bool g_progress_open = false;

void end_progress_line() {
  if (!g_progress_open) return;
  std::fputc('\n', g_messages);
  g_progress_open = false;
}

constexpr const char* kUsage =
    "pyrclean InputImage sigma OutputDenoisedImage OutputNoisyImage OutputDifferenceImg "
    "ComputePSNR(0 or 1)";
constexpr const char* kTooLargeForMemory = "Error! Input image is too large for the available memory";

// One line on the message stream, flushed, and the exit status of a reported failure.
int fail(const std::string& message) {
  end_progress_line();
  std::fputs(message.c_str(), g_messages);
  std::fputc('\n', g_messages);
  std::fflush(g_messages);
  return 1;
}

// A message with the reason after it.
int fail(const char* message, const char* reason) { return fail(std::string(message) + ": " + reason); }
int fail_errno(const char* message, int error) { return fail(message, std::strerror(error)); }

// A refused command line: the message, then the usage.
int usage_failure(const std::string& message) {
  return fail(message + "\nUsage:\n" + kUsage);
}

// The refusal of a run that does not fit in the memory left, with its figures.
int too_large_for_memory(std::uint64_t needed, std::uint64_t available) {
  return fail(kTooLargeForMemory, TooLargeForMemory("denoising it", needed, available).what());
}

int run(int argc, char** argv) {
  fit_heap_to_address_limit();
  if (argc < 7) return usage_failure("Error! Input parameters are not complete!");
  const char* inputName = argv[1];
  const char* denoisedName = argv[3];
  const char* noisyName = argv[4];
  const char* differenceName = argv[5];
  const char* outputs[] = {denoisedName, noisyName, differenceName};
  for (const char* name : outputs)
    if (std::strcmp(name, "-") == 0) g_messages = stderr;
  if (argc > 7)
    return usage_failure(std::string("Error! Too many input parameters: '") + argv[7] +
                         "' after ComputePSNR");
  float sigma = 0.0f;
  if (!parse_sigma(argv[2], &sigma)) return usage_failure("Error! " + sigma_refusal(argv[2]));
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b)
      if (std::strcmp(outputs[a], outputs[b]) == 0 || same_file(outputs[a], outputs[b]))
        return usage_failure(std::string("Error! Two outputs are the same file: '") + outputs[a] +
                             "' and '" + outputs[b] + "'");

  const char* seedText = std::getenv("PYRCLEAN_SEED");
  std::uint32_t seed = 0;
  if (seedText && !parse_seed(seedText, &seed))
    return fail("Error! PYRCLEAN_SEED must be a whole number from 0 to 4294967295");

  DenoiseSettings settings;
  // The band indices, as each band finishes.
  settings.on_band = [](const BandProgress& p) { std::fprintf(g_messages, "%d ", p.band); };
  if (const char* estimator = std::getenv("PYRCLEAN_ESTIMATOR")) {
    const Method* method = find_method(estimator);
    if (!method)
      return fail(("Error! PYRCLEAN_ESTIMATOR must be " + method_names(" or ")).c_str());
    settings.method = *method;
  }

  // Sample counts are 32-bit signed through the whole run, and the run must fit in the memory
  // left on this machine: an image beyond either is refused from its header, before anything is
  // allocated for it (the exact memory check follows once the channel count is settled).
  const std::uint64_t available = available_memory();
  const std::size_t limit = affordable_samples(available, settings.method);
  Image input = io_png_read_f32(inputName, limit);
  const std::size_t nx = input.nx, ny = input.ny, nc = input.nc;
  if (input.samples.empty()) {
    const bool sized = nx != 0 && ny != 0 && nc != 0;
    if (sized && (nx > INT_MAX / ny || nx * ny > INT_MAX / nc))
      return fail("Error! Input image is too large");
    if (sized && nx * ny * nc > limit)
      return too_large_for_memory(run_memory(nx, ny, nc, settings.method), available);
    return fail("Error! Unable to read input image", io_png_read_failure());
  }
  if (nc != 1 && nc != 3) return fail("Error! Input image should have 1 or 3 channels");
  if (const std::uint64_t needed = run_memory(nx, ny, nc, settings.method); needed > available)
    return too_large_for_memory(needed, available);
  const std::uint64_t count64 = static_cast<std::uint64_t>(nx) * ny * nc;
  for (const char* name : outputs)
    if (same_file(name, inputName))
      return fail("Error! Output image would overwrite the input image");

  const int N = static_cast<int>(count64);

  // Every output is opened before the run, so one that cannot be written fails now; all three
  // are put in place only once all three are complete.
  ImageOutput noisy, denoisedOut, differenceOut;
  if (!noisy.open(noisyName)) return fail_errno("Error! Unable to write noisy image", noisy.error());
  if (!denoisedOut.open(denoisedName))
    return fail_errno("Error! Unable to write output denoised image", denoisedOut.error());
  if (!differenceOut.open(differenceName))
    return fail_errno("Error! Unable to write output difference image", differenceOut.error());

  // The clean samples, kept as the reference for the difference image and the report.
  const std::vector<float> reference = input.samples;

  if (seedText)
    addnoise_seeded(input.samples.data(), N, sigma, seed);
  else
    addnoise(input.samples.data(), N, sigma);
  // The noisy image is encoded and written while the denoising runs.
  noisy.start(input.samples, nx, ny, nc);

  // The noisy buffer is denoised in place and becomes the denoised image.
  g_progress_open = true;
  denoise_whole(input.samples.data(), nx, ny, nc, sigma, settings);
  if (!noisy.wait()) return fail_errno("Error! Unable to write noisy image", noisy.error());
  const float* denoised = input.samples.data();
  // The difference image is encoded on a thread of its own while this one encodes the denoised.
  differenceOut.start(difference_image(reference.data(), denoised, N, sigma), nx, ny, nc);
  if (!denoisedOut.write(denoised, nx, ny, nc))
    return fail_errno("Error! Unable to write output denoised image", denoisedOut.error());
  if (!differenceOut.wait())
    return fail_errno("Error! Unable to write output difference image", differenceOut.error());
  // No file system replaces three files at once: all the rest of the commits is done first, and
  // the three last steps (a link or a rename each) follow one another directly. A kill between
  // them leaves the new noisy image (and the new denoised one) beside the earlier run's others.
  if (!noisy.stage()) return fail_errno("Error! Unable to write noisy image", noisy.error());
  if (!denoisedOut.stage())
    return fail_errno("Error! Unable to write output denoised image", denoisedOut.error());
  if (!differenceOut.stage())
    return fail_errno("Error! Unable to write output difference image", differenceOut.error());
  if (!noisy.commit()) return fail_errno("Error! Unable to write noisy image", noisy.error());
  if (!denoisedOut.commit())
    return fail_errno("Error! Unable to write output denoised image", denoisedOut.error());
  if (!differenceOut.commit())
    return fail_errno("Error! Unable to write output difference image", differenceOut.error());

  if (std::strtod(argv[6], nullptr) == 1.0) {
    g_progress_open = false;  // the report begins with the line end
    PrintMeasurements(reference.data(), denoised, N, g_messages, inputName,
                      {denoisedName, noisyName, differenceName});
  }
  end_progress_line();
  const std::string stdoutFailure = stdout_failure();
  if (!stdoutFailure.empty()) {
    std::fprintf(stderr, "Error! Unable to write to standard output: %s\n", stdoutFailure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("Error! Not enough memory");
  }
}
