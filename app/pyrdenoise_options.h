// pyrdenoise_options.h - the command line of pyrdenoise, parsed without printing anything.
#ifndef PYRCLEAN_APP_PYRDENOISE_OPTIONS_H
#define PYRCLEAN_APP_PYRDENOISE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "denoise/method.h"
#include "denoise/noise_estimate.h"
#include "denoise/parameters.h"

// What a command line asks for.
struct PyrdenoiseOptions {
  pyrclean::NoiseChoice noise = pyrclean::NoiseChoice::automatic;  // the model; automatic: the one the image shows
  bool have_sigma = false;  // gaussian: false, estimate sigma from the image
  float sigma = 0.0f;
  bool have_ab = false;  // poisson_gaussian: false, estimate a and b from the image
  double a = 0.0, b = 0.0;
  // The run's settings (denoise/denoise.h), each set through its row of denoise/parameters.h:
  // method, strength and chroma (the multipliers of the noise deviation told to the denoiser,
  // all channels / the two colour-difference ones), clip_correction, threads (0: the OpenMP
  // runtime's default) and memory_budget (bytes; 0: the memory left).
  pyrclean::Settings settings;
  bool quiet = false;
  bool verbose = false;    // print the grid and the memory figures
  bool progress = false;   // progress as plain lines, also when standard error is no terminal
  int quality = 0;        // 0: the output format's default
  bool interlace = false;
  bool estimate_only = false;
  bool json = false;
  const char* output_dir = nullptr;  // many files into this folder
  const char* suffix = "";
  bool overwrite = false;
  std::vector<const char*> inputs;
  const char* output = nullptr;  // the output of a single run

  // The method settings.method names (one of methods(): the parser takes no other).
  const pyrclean::Method& method() const { return *pyrclean::find_method(settings.method); }
};

enum ParseOutcome { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_ERROR };

// Reads argv[1 .. argc-1] against the option table of pyrdenoise_options.cpp: one line per
// option, its row (a run parameter of denoise/parameters.h, which gives its spellings, range and
// refusal, or one of the program's own rows) and the function that applies it:
//   -s S, --sigma S, --sigma=S, -sS        noise deviation on the 0-255 scale (the sigma row)
//   -e NAME, --method NAME                 the name of a method of methods() (denoise/method.h);
//                                          --estimator is the same option
//   -j N, --threads N, --threads=N         worker threads, a whole decimal number in the row's
//                                          range
//   --noise M, --noise=M                   the noise model: gaussian, gaussian:SIGMA (as
//                                          --sigma), poisson-gaussian or
//                                          poisson-gaussian:A,B (variance A * x + B, A and B
//                                          in the ranges of the a and b rows); without figures
//                                          they are estimated
//   --no-clip-correction                   no correction for noise clipped at 0 and 255
//   -o DIR, --output-dir DIR               many files: every INPUT is written into DIR
//   --suffix S                             with -o: added to each output's name before its
//                                          extension (no '/')
//   --overwrite                            with -o: replace outputs that exist
//   --strength K, --chroma K               multipliers of the noise deviation told to the
//                                          denoiser (all channels / the colour-difference ones)
//   --quality Q                            1 .. 100 for lossy outputs
//   --interlace                            Adam7-interlaced PNG output
//   --estimate-only                        print the noise estimate of every INPUT
//   --json                                 machine-readable reports on standard output
//   -m M, --max-memory M, --max-memory=M   a memory bound: a number (strtod) with an optional
//                                          K, M, G or T (powers of 1024) and an optional B or
//                                          iB, in the max_memory row's range (800M, 1.5GiB)
//   -q, --quiet    -v, --verbose    --progress    -h, --help    --version
//                                          flags (short flags may be bundled: -qs 5)
//   --                                     the end of the options
// Anything else that does not start with '-', and "-" itself, is a positional argument;
// options and positionals may come in any order. Without -o and --estimate-only there are
// exactly two, INPUT and OUTPUT (output); with either, every positional is an INPUT (at least
// one). --suffix and --overwrite need -o, --estimate-only takes no -o, --json no OUTPUT "-".
// A value option takes the next argument whatever it looks like (-s -5 is a sigma of -5, and
// refused as such). A repeated option keeps its last value.
// The default method is the first of methods(), best.
// Returns PARSE_RUN with options filled in; PARSE_HELP or PARSE_VERSION as soon as -h/--help or
// --version is met (earlier arguments have been checked, later ones are not looked at);
// PARSE_ERROR with *error set to one line without a line end, such as
// "unknown option '-x'", "option '--sigma' needs a value", a row's refusal (refusal() of
// denoise/parameters.h, the long option its subject):
// "sigma must be a finite number above 0 and at most 1000000, not 'abc'",
// "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not 'x'". The first error
// found is the one reported. Nothing is printed and no state is kept; argv is not changed and
// the names in options point into it.
ParseOutcome parse_pyrdenoise_options(int argc, char** argv, PyrdenoiseOptions* options,
                                      std::string* error);

// The usage lines, and the whole --help text (with a final line end): its option entries are
// those of pyrdenoise_option_list().
const char* pyrdenoise_usage();
std::string pyrdenoise_help();

// An option as --help and the manual show it: its row (a run parameter of
// denoise/parameters.h or one of pyrdenoise's own), its spellings ("-e", "--method",
// "--estimator"), the name of its value ("" for flags) and its --help text.
struct PyrdenoiseOption {
  const pyrclean::Parameter* parameter = nullptr;
  std::vector<std::string> spellings;
  std::string value;
  std::string text;
};

// Every option the parser takes, in the order of --help and of the manual's OPTIONS.
std::vector<PyrdenoiseOption> pyrdenoise_option_list();

// The settings that shape the denoised samples, as a JSON object of the rows' names:
// {"clip_correction":true,"method":"best","strength":1,"chroma":1} (the rows' order).
std::string pyrdenoise_settings_json(const pyrclean::Settings& settings);

#endif
