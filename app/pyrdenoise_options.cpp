#include "app/pyrdenoise_options.h"

#include "app/frontend.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace pyrclean;

namespace {

constexpr long kMaxThreads = 4096;

using Applier = bool (*)(const char* value, PyrdenoiseOptions* options, std::string* error);

// One option of the table: short letter (0: none), long name, whether it takes a value, and
// what it does (nullptr: -h and --version, which end the parse).
struct OptionInfo {
  char letter;
  const char* name;
  bool value;
  Applier apply;
};

std::string quoted(const char* value) { return std::string("'") + value + "'"; }

// A whole decimal number lo .. hi.
bool parse_whole(const char* text, long lo, long hi, int* result) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < lo || value > hi) return false;
  *result = static_cast<int>(value);
  return true;
}

// A size: a number that strtod reads, optionally followed by K, M, G or T (powers of 1024) and
// an optional "B" or "iB"; at least 1 MiB and below 2^63 bytes.
bool parse_memory(const char* text, std::uint64_t* bytes) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text) return false;
  const char* units = "KMGT";
  if (*end != '\0') {
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(*end)));
    if (!unit) return false;
    value = std::ldexp(value, 10 * static_cast<int>(unit - units + 1));
    ++end;
    if (std::strcmp(end, "iB") == 0 || std::strcmp(end, "B") == 0) end += std::strlen(end);
  }
  if (*end != '\0' || !std::isfinite(value) || value < 1048576.0 || value >= 9.2e18) return false;
  *bytes = static_cast<std::uint64_t>(value);
  return true;
}

bool apply_max_memory(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_memory(value, &o->max_memory)) return true;
  *error = "max-memory must be a size of at least 1M, such as 800M or 2G, not " + quoted(value);
  return false;
}

// A number that strtod reads in full from text (no blanks), finite.
bool parse_finite(const std::string& text, double* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(*value);
}

// gaussian[:SIGMA] or poisson-gaussian[:A,B].
bool parse_noise(const char* text, PyrdenoiseOptions* options) {
  const std::string value(text);
  const std::size_t colon = value.find(':');
  const std::string kind = value.substr(0, colon);
  if (kind == "gaussian") {
    float sigma = 0.0f;
    if (colon != std::string::npos && !parse_sigma(text + colon + 1, &sigma)) return false;
    options->noise = NoiseChoice::gaussian;
    options->have_sigma = colon != std::string::npos;
    options->sigma = sigma;
    options->have_ab = false;
    return true;
  }
  if (kind != "poisson-gaussian") return false;
  double a = 0.0, b = 0.0;
  if (colon != std::string::npos) {
    const std::string figures = value.substr(colon + 1);
    const std::size_t comma = figures.find(',');
    if (comma == std::string::npos || !parse_finite(figures.substr(0, comma), &a) ||
        !parse_finite(figures.substr(comma + 1), &b) || !(a >= kMinGain && a <= kMaxGain) ||
        !(b >= 0.0 && b <= kMaxFloor))
      return false;
  }
  options->noise = NoiseChoice::poisson_gaussian;
  options->have_sigma = false;
  options->have_ab = colon != std::string::npos;
  options->a = a;
  options->b = b;
  return true;
}

bool apply_sigma(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_sigma(value, &o->sigma)) {
    o->noise = NoiseChoice::gaussian;
    o->have_ab = false;
    return o->have_sigma = true;
  }
  *error = sigma_refusal(value);
  return false;
}

bool apply_noise(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_noise(value, o)) return true;
  *error = "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not " + quoted(value);
  return false;
}

bool apply_no_clip_correction(const char*, PyrdenoiseOptions* o, std::string*) {
  o->clip_correction = false;
  return true;
}

bool apply_estimator(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (const Method* method = find_method(value)) {
    o->method = *method;
    return true;
  }
  *error = "estimator must be " + method_names(" or ") + ", not " + quoted(value);
  return false;
}

bool apply_threads(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_whole(value, 1, kMaxThreads, &o->threads)) return true;
  *error = "threads must be a whole number from 1 to " + std::to_string(kMaxThreads) + ", not " +
           quoted(value);
  return false;
}

bool apply_factor(const char* what, const char* value, float* factor, std::string* error) {
  if (parse_positive(value, kMaxFactor, factor)) return true;
  *error = std::string(what) + " must be a number above 0 and at most 100, not " + quoted(value);
  return false;
}

bool apply_strength(const char* value, PyrdenoiseOptions* o, std::string* error) {
  return apply_factor("strength", value, &o->strength, error);
}

bool apply_chroma(const char* value, PyrdenoiseOptions* o, std::string* error) {
  return apply_factor("chroma", value, &o->chroma, error);
}

bool apply_quality(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_whole(value, 1, 100, &o->quality)) return true;
  *error = "quality must be a whole number from 1 to 100, not " + quoted(value);
  return false;
}

bool apply_output_dir(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (*value != '\0') {
    o->output_dir = value;
    return true;
  }
  *error = "the output folder of -o must not be empty";
  return false;
}

bool apply_suffix(const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (!std::strchr(value, '/')) {
    o->suffix = value;
    return true;
  }
  *error = "suffix must not contain '/', not " + quoted(value);
  return false;
}

bool apply_quiet(const char*, PyrdenoiseOptions* o, std::string*) { return o->quiet = true; }
bool apply_verbose(const char*, PyrdenoiseOptions* o, std::string*) { return o->verbose = true; }
bool apply_progress(const char*, PyrdenoiseOptions* o, std::string*) { return o->progress = true; }
bool apply_overwrite(const char*, PyrdenoiseOptions* o, std::string*) { return o->overwrite = true; }
bool apply_interlace(const char*, PyrdenoiseOptions* o, std::string*) { return o->interlace = true; }
bool apply_json(const char*, PyrdenoiseOptions* o, std::string*) { return o->json = true; }
bool apply_estimate_only(const char*, PyrdenoiseOptions* o, std::string*) {
  return o->estimate_only = true;
}

// Adding an option is one line here and, when it takes a value, one small applier above.
const OptionInfo kOptions[] = {
    {'s', "sigma", true, apply_sigma},
    {'e', "estimator", true, apply_estimator},
    {'j', "threads", true, apply_threads},
    {0, "noise", true, apply_noise},
    {0, "no-clip-correction", false, apply_no_clip_correction},
    {'o', "output-dir", true, apply_output_dir},
    {0, "suffix", true, apply_suffix},
    {0, "overwrite", false, apply_overwrite},
    {0, "strength", true, apply_strength},
    {0, "chroma", true, apply_chroma},
    {0, "quality", true, apply_quality},
    {0, "interlace", false, apply_interlace},
    {0, "estimate-only", false, apply_estimate_only},
    {0, "json", false, apply_json},
    {'q', "quiet", false, apply_quiet},
    {'v', "verbose", false, apply_verbose},
    {0, "progress", false, apply_progress},
    {'m', "max-memory", true, apply_max_memory},
    {'h', "help", false, nullptr},
    {0, "version", false, nullptr},
};

bool apply(const OptionInfo& option, const char* value, PyrdenoiseOptions* options,
           std::string* error) {
  return !option.apply || option.apply(value, options, error);
}

const OptionInfo* find_short(char letter) {
  for (const OptionInfo& option : kOptions)
    if (option.letter == letter) return &option;
  return nullptr;
}

const OptionInfo* find_long(const std::string& name) {
  for (const OptionInfo& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

ParseOutcome outcome_of(const OptionInfo& option) {
  if (option.letter == 'h') return PARSE_HELP;
  if (std::strcmp(option.name, "version") == 0) return PARSE_VERSION;
  return PARSE_RUN;
}

// Positionals are INPUT OUTPUT, or with -o or --estimate-only INPUT...; the options that only
// make sense with -o are refused without it.
bool place_positionals(const std::vector<const char*>& positionals, PyrdenoiseOptions* options,
                       std::string* error) {
  if (options->estimate_only && options->output_dir) {
    *error = "--estimate-only writes no files: it takes no -o";
    return false;
  }
  if (options->estimate_only || options->output_dir) {
    if (positionals.empty()) {
      *error = "INPUT is missing";
      return false;
    }
    options->inputs = positionals;
    return true;
  }
  if (*options->suffix || options->overwrite) {
    *error = std::string(*options->suffix ? "--suffix" : "--overwrite") + " needs -o DIR";
    return false;
  }
  if (positionals.size() < 2) {
    *error = positionals.empty() ? "INPUT and OUTPUT are missing" : "OUTPUT is missing";
    return false;
  }
  if (positionals.size() > 2) {
    *error = std::string("unexpected argument '") + positionals[2] +
             "' after INPUT and OUTPUT (to denoise many files, give -o DIR)";
    return false;
  }
  options->inputs = {positionals[0]};
  options->output = positionals[1];
  if (options->json && std::strcmp(options->output, "-") == 0) {
    *error = "--json writes to standard output, which OUTPUT '-' takes";
    return false;
  }
  return true;
}

}  // namespace

ParseOutcome parse_pyrdenoise_options(int argc, char** argv, PyrdenoiseOptions* options,
                                      std::string* error) {
  *options = PyrdenoiseOptions();
  std::vector<const char*> positionals;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      positionals.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {  // --name, --name=value, --name value
      const char* equals = std::strchr(arg, '=');
      const std::string name = equals ? std::string(arg + 2, equals) : std::string(arg + 2);
      const std::string shown = "--" + name;
      const OptionInfo* option = find_long(name);
      if (!option) {
        *error = "unknown option '" + shown + "'";
        return PARSE_ERROR;
      }
      const char* value = nullptr;
      if (option->value) {
        if (equals) {
          value = equals + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error = "option '" + shown + "' needs a value";
          return PARSE_ERROR;
        }
      } else if (equals) {
        *error = "option '" + shown + "' takes no value";
        return PARSE_ERROR;
      }
      if (!apply(*option, value, options, error)) return PARSE_ERROR;
      if (outcome_of(*option) != PARSE_RUN) return outcome_of(*option);
      continue;
    }
    for (const char* p = arg + 1; *p; ++p) {  // -q, -qs 5, -s5
      const OptionInfo* option = find_short(*p);
      if (!option) {
        *error = std::string("unknown option '-") + *p + "'";
        return PARSE_ERROR;
      }
      const char* value = nullptr;
      if (option->value) {
        if (p[1] != '\0') {
          value = p + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error = std::string("option '-") + *p + "' needs a value";
          return PARSE_ERROR;
        }
      }
      if (!apply(*option, value, options, error)) return PARSE_ERROR;
      if (outcome_of(*option) != PARSE_RUN) return outcome_of(*option);
      if (value) break;
    }
  }
  return place_positionals(positionals, options, error) ? PARSE_RUN : PARSE_ERROR;
}

const char* pyrdenoise_usage() {
  return "Usage: pyrdenoise [options] INPUT OUTPUT\n"
         "       pyrdenoise [options] -o DIR INPUT...\n"
         "       pyrdenoise --estimate-only [options] INPUT...";
}

std::string pyrdenoise_help() {
  return std::string(pyrdenoise_usage()) +
         "\n"
         "Denoises noisy photographs (PNG, JPEG, TIFF, OpenEXR, WebP, HEIF, camera raw, ...;\n"
         "grey or colour, with or without alpha, 8 or 16 bits or floating point) with a BLS-GSM\n"
         "estimator on a steerable pyramid. The output's format follows its extension (the\n"
         "input's for \"-\" or none), its bit depth and metadata the input's. \"-\" as INPUT\n"
         "reads standard input, as OUTPUT writes standard output.\n"
         "\n"
         "Options:\n"
         "  -s, --sigma S        noise deviation on the 0-255 scale (default: estimated from\n"
         "                       the image and printed)\n"
         "  -e, --estimator E    " + method_names(" or ") + " (default " + methods().front().name +
         ");\n"
         "                       best adds 8 orientations, oriented high-pass bands and a\n"
         "                       DCT-Wiener second stage to the posterior mean\n"
         "      --noise MODEL    gaussian[:SIGMA] or poisson-gaussian[:A,B] (variance A*x+B\n"
         "                       on the 0-255 scale, A 1e-6 to 1e6, B 0 to 1e12); figures\n"
         "                       left out are estimated, and without --noise the model is\n"
         "                       chosen from the image\n"
         "      --no-clip-correction  no correction for gaussian noise clipped at 0 and 255\n"
         "      --strength K     multiply the noise deviation told to the denoiser by K\n"
         "      --chroma K       the same for the two colour-difference channels only\n"
         "      --estimate-only  print the noise estimate of every INPUT and write nothing\n"
         "  -o, --output-dir DIR write every INPUT into DIR under its own name\n"
         "      --suffix S       with -o: add S to each name before its extension\n"
         "      --overwrite      with -o: replace outputs that exist (default: skip them)\n"
         "      --quality Q      1-100 for JPEG and WebP outputs\n"
         "      --interlace      write PNG outputs Adam7-interlaced\n"
         "      --json           reports as JSON lines on standard output\n"
         "  -j, --threads N      worker threads (default: the OpenMP runtime's default)\n"
         "  -q, --quiet          print nothing but errors\n"
         "  -v, --verbose        print the tile grid and the memory figures of the run\n"
         "      --progress       progress as plain lines, one per percent (default: one line\n"
         "                       rewritten in place, on a terminal only)\n"
         "  -m, --max-memory M   use at most about M bytes (K, M, G suffixes): fewer tiles at\n"
         "                       once (default: the memory this machine has left)\n"
         "  -h, --help           print this help\n"
         "      --version        print the version\n"
         "\n"
         "Exit status: 0 done, 1 a file could not be read or written (with -o: any file), 2 bad\n"
         "usage.\n";
}
