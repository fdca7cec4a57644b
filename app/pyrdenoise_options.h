// pyrdenoise_options.h - the command line of pyrdenoise, parsed without printing anything.
#ifndef PYRCLEAN_APP_PYRDENOISE_OPTIONS_H
#define PYRCLEAN_APP_PYRDENOISE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "denoise/method.h"
#include "denoise/noise_estimate.h"

// What a command line asks for.
struct PyrdenoiseOptions {
  NoiseChoice noise = NoiseChoice::automatic;  // the model; automatic: the one the image shows
  bool have_sigma = false;  // gaussian: false, estimate sigma from the image
  float sigma = 0.0f;
  bool have_ab = false;  // poisson_gaussian: false, estimate a and b from the image
  double a = 0.0, b = 0.0;
  bool clip_correction = true;
  Method method = methods().front();
  int threads = 0;  // 0: the OpenMP runtime's default
  bool quiet = false;
  bool verbose = false;    // print the grid and the memory figures
  bool progress = false;   // progress as plain lines, also when standard error is no terminal
  std::uint64_t max_memory = 0;  // bytes; 0: the memory left
  const char* input = nullptr;
  const char* output = nullptr;
};

enum ParseOutcome { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_ERROR };

// Reads argv[1 .. argc-1]:
//   -s S, --sigma S, --sigma=S, -sS        noise deviation on the 0-255 scale: a number that
//                                          strtod reads in full (no blanks), finite and above 0
//                                          also once narrowed to float
//   -e E, --estimator E, --estimator=E     the name of a method of methods() (denoise/method.h)
//   -j N, --threads N, --threads=N         worker threads, a whole decimal number 1 .. 4096
//   --noise M, --noise=M                   the noise model: gaussian, gaussian:SIGMA (as
//                                          --sigma), poisson-gaussian or
//                                          poisson-gaussian:A,B (variance A * x + B, A from
//                                          kMinGain to kMaxGain, B from 0 to kMaxFloor of
//                                          denoise/noise_model.h); without figures they are
//                                          estimated
//   --no-clip-correction                   no correction for noise clipped at 0 and 255
//   -m M, --max-memory M, --max-memory=M   a memory bound: a number (strtod) with an optional
//                                          K, M, G or T (powers of 1024) and an optional B or
//                                          iB, at least 1 MiB (800M, 1.5GiB, 2147483648)
//   -q, --quiet    -v, --verbose    --progress    -h, --help    --version
//                                          flags (short flags may be bundled: -qs 5)
//   --                                     the end of the options
// Anything else that does not start with '-', and "-" itself, is a positional argument;
// options and positionals may come in any order. Exactly two positionals: INPUT and OUTPUT.
// A value option takes the next argument whatever it looks like (-s -5 is a sigma of -5, and
// refused as such). A repeated option keeps its last value.
// The default method is the first of methods(), best.
// Returns PARSE_RUN with options filled in; PARSE_HELP or PARSE_VERSION as soon as -h/--help or
// --version is met (earlier arguments have been checked, later ones are not looked at);
// PARSE_ERROR with *error set to one line without a line end, such as
// "unknown option '-x'", "option '--sigma' needs a value",
// "sigma must be a finite number above 0 and at most 1000000, not 'abc'",
// "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not 'x'". The first error
// found is the one reported. Nothing is printed and no state is kept; argv is not changed and
// options->input / options->output point into it.
ParseOutcome parse_pyrdenoise_options(int argc, char** argv, PyrdenoiseOptions* options,
                                      std::string* error);

// The usage line, and the whole --help text (with a final line end).
const char* pyrdenoise_usage();
std::string pyrdenoise_help();

#endif
