#include "app/pyrdenoise_options.h"

#include "app/frontend.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace {

constexpr long kMaxThreads = 4096;

// One option of the table: short letter (0: none), long name, whether it takes a value.
struct OptionInfo {
  char letter;
  const char* name;
  bool value;
};

const OptionInfo kOptions[] = {
    {'s', "sigma", true},  {'e', "estimator", true}, {'j', "threads", true},
    {'q', "quiet", false}, {'v', "verbose", false},  {0, "progress", false},
    {'m', "max-memory", true}, {'h', "help", false}, {0, "version", false},
    {0, "noise", true},        {0, "no-clip-correction", false},
};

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

bool parse_threads(const char* text, int* threads) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < 1 || value > kMaxThreads) return false;
  *threads = static_cast<int>(value);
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

// Applies one option; false with *error set when its value is refused.
bool apply(const OptionInfo& option, const char* value, PyrdenoiseOptions* options,
           std::string* error) {
  const std::string quoted = std::string("'") + (value ? value : "") + "'";
  if (std::strcmp(option.name, "progress") == 0) options->progress = true;
  if (std::strcmp(option.name, "noise") == 0) {
    if (parse_noise(value, options)) return true;
    *error = "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not " + quoted;
    return false;
  }
  if (std::strcmp(option.name, "no-clip-correction") == 0) options->clip_correction = false;
  switch (option.letter) {
    case 's':
      if (parse_sigma(value, &options->sigma)) {
        options->noise = NoiseChoice::gaussian;
        options->have_sigma = true;
        options->have_ab = false;
        return true;
      }
      *error = sigma_refusal(value);
      return false;
    case 'e':
      if (const Method* method = find_method(value)) {
        options->method = *method;
        return true;
      }
      *error = "estimator must be " + method_names(" or ") + ", not " + quoted;
      return false;
    case 'j':
      if (parse_threads(value, &options->threads)) return true;
      *error = "threads must be a whole number from 1 to " + std::to_string(kMaxThreads) +
               ", not " + quoted;
      return false;
    case 'q':
      options->quiet = true;
      return true;
    case 'v':
      options->verbose = true;
      return true;
    case 'm':
      if (parse_memory(value, &options->max_memory)) return true;
      *error = "max-memory must be a size of at least 1M, such as 800M or 2G, not " + quoted;
      return false;
    default:
      return true;
  }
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

}  // namespace

ParseOutcome parse_pyrdenoise_options(int argc, char** argv, PyrdenoiseOptions* options,
                                      std::string* error) {
  *options = PyrdenoiseOptions();
  std::size_t positionals = 0;
  const char* extra = nullptr;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      if (positionals == 0) options->input = arg;
      if (positionals == 1) options->output = arg;
      if (positionals == 2) extra = arg;
      ++positionals;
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
  if (positionals < 2) {
    *error = positionals == 0 ? "INPUT and OUTPUT are missing" : "OUTPUT is missing";
    return PARSE_ERROR;
  }
  if (extra) {
    *error = std::string("unexpected argument '") + extra + "' after INPUT and OUTPUT";
    return PARSE_ERROR;
  }
  return PARSE_RUN;
}

const char* pyrdenoise_usage() { return "Usage: pyrdenoise [options] INPUT OUTPUT"; }

std::string pyrdenoise_help() {
  return std::string(pyrdenoise_usage()) +
         "\n"
         "Denoises a noisy PNG photograph (grey, grey+alpha, RGB, RGBA or palette; 8 or 16 bits)\n"
         "with a BLS-GSM estimator on a steerable pyramid and writes it as a PNG of the same\n"
         "kind. \"-\" as INPUT reads standard input, as OUTPUT writes standard output.\n"
         "\n"
         "Options:\n"
         "  -s, --sigma S        noise deviation on the 0-255 scale (default: estimated from\n"
         "                       the image and printed)\n"
         "  -e, --estimator E    " + method_names(" or ") + " (default " + methods().front().name +
         ");\n"
         "                       best adds 8 orientations, oriented high-pass bands and a\n"
         "                       DCT-Wiener second stage to the posterior mean\n"
         "  -j, --threads N      worker threads (default: the OpenMP runtime's default)\n"
         "      --noise MODEL    gaussian[:SIGMA] or poisson-gaussian[:A,B] (variance A*x+B\n"
         "                       on the 0-255 scale, A 1e-6 to 1e6, B 0 to 1e12); figures\n"
         "                       left out are estimated, and without --noise the model is\n"
         "                       chosen from the image\n"
         "      --no-clip-correction  no correction for gaussian noise clipped at 0 and 255\n"
         "  -q, --quiet          print nothing but errors\n"
         "  -v, --verbose        print the tile grid and the memory figures of the run\n"
         "      --progress       progress as plain lines, one per percent (default: one line\n"
         "                       rewritten in place, on a terminal only)\n"
         "  -m, --max-memory M   use at most about M bytes (K, M, G suffixes): fewer tiles at\n"
         "                       once (default: the memory this machine has left)\n"
         "  -h, --help           print this help\n"
         "      --version        print the version\n"
         "\n"
         "Exit status: 0 done, 1 unreadable input or unwritable output, 2 bad usage.\n";
}
