/*
 * Builds the table of run parameters and answers the questions front ends ask of a row: its range
 * in words, whether a value fits, how a refusal reads, and how a value goes into or out of
 * Settings. make_table() composes each row from small helpers that take a Parameter by value and
 * return it with more parts filled in. run_parameters() keeps the finished table for the life of
 * the program, and the lookups hand out pointers and references into it. set_parameter() and
 * parameter_json() find the Settings field through whichever member pointer of the row is not
 * null, so a row needs at most one.
 */
#include "denoise/parameters.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "denoise/method.h"
#include "denoise/noise_model.h"

namespace pyrclean {

namespace {

// Reads methods() at each call. The row stores this function rather than a list, so the names
// shown and accepted follow the method table.
std::vector<std::string> method_choices() {
  std::vector<std::string> names;
  for (const Method& m : methods()) names.push_back(m.name);
  return names;
}

std::vector<std::string> noise_choices() { return {"auto", "gaussian", "poisson-gaussian"}; }

// A row with every optional part empty: no range, no default value, no spelling.
Parameter row(const char* name, ParameterType type, const char* help, const char* default_text,
              bool shapes_result) {
  // Value initialisation makes every pointer and member pointer null. set_parameter() and
  // parameter_json() rely on that to tell which field, if any, a row has.
  Parameter p{};
  p.name = name;
  p.type = type;
  p.help = help;
  // NaN equals nothing, itself included, so the test `value == p.default_value` in set_parameter()
  // can't accept a value by accident for a row without a default.
  p.default_value = NAN;
  p.default_text = default_text;
  p.unit = "";
  p.shapes_result = shapes_result;
  return p;
}

// A row with a range: numbers above min (min_excluded) or from min, at most max.
Parameter ranged(Parameter p, double min, double max, bool min_excluded, double default_value,
                 const char* unit = "") {
  p.min = min;
  p.max = max;
  p.min_excluded = min_excluded;
  p.default_value = default_value;
  p.unit = unit;
  return p;
}

// The row spelt on the command line (letter 0: none) and, unless python is false, a keyword of
// the Python call under its name.
Parameter spelt(Parameter p, char letter, const char* option, const char* metavar, bool python = true) {
  p.letter = letter;
  p.option = option;
  p.metavar = metavar;
  // The keyword is the row's name with its underscores, while the long option may differ:
  // max_memory has the option max-memory.
  if (python) p.python = p.name;
  return p;
}

// A keyword of the Python call only.
Parameter keyword(Parameter p) {
  p.python = p.name;
  return p;
}

}  // namespace

Parameter program_option(const char* name, ParameterType type, char letter, const char* metavar,
                         const char* help, const char* default_text) {
  // Passes false for shapes_result and for python, so such a row stays out of the Python call and
  // isn't marked as changing the samples.
  return spelt(row(name, type, help, default_text, false), letter, name, metavar, false);
}

namespace {

std::vector<Parameter> make_table() {
  using T = ParameterType;
  const bool result = true;  // shapes the denoised samples
  std::vector<Parameter> t;
  // Sigma has a range but no Settings field: set_parameter() with a number in range ends in "is
  // not a numeric setting". Its value reaches a run by another way, as the noise itself.
  t.push_back(spelt(ranged(row("sigma", T::number, "the noise deviation", "estimated from the image and printed", result),
                           0.0, kMaxSigma, true, NAN, "on the 0-255 scale"),
                    's', "sigma", "SIGMA"));

  // The row has choices but no choice_field, so it serves help and range texts, and the string
  // form of set_parameter() refuses it.
  Parameter noise = spelt(row("noise", T::choice,
                              "the noise model: gaussian (white, one deviation) or poisson-gaussian "
                              "(variance a*x+b at clean value x); auto: the one the image shows",
                              "auto", result),
                          0, "noise", "MODEL");
  noise.choices = noise_choices;
  t.push_back(noise);

  // The name states the positive setting and the option its negation: giving --no-clip-correction
  // stands for clip_correction 0. The default 1.0 below is set by hand because ranged() isn't used
  // for a flag.
  Parameter clip = spelt(row("clip_correction", T::flag, "correct gaussian noise clipped at 0 and the top of the range",
                             "on", result),
                         0, "no-clip-correction", nullptr);
  clip.default_value = 1.0;
  clip.flag_field = &Settings::clip_correction;
  t.push_back(clip);

  Parameter method = spelt(row("method", T::choice, "the denoising method", "best", result), 'e', "method", "NAME");
  method.alias = "estimator";
  method.choices = method_choices;
  method.choice_field = &Settings::method;
  t.push_back(method);

  // The two multipliers of the noise deviation.
  const auto factor = [&](const char* name, const char* help, double Settings::*field) {
    // Zero is excluded from the range, since a factor of 0 would tell the denoiser there is no
    // noise. The default 1 lies inside it, so refusals don't name it separately.
    Parameter p = spelt(ranged(row(name, T::number, help, "1", result), 0.0, kMaxFactor, true, 1.0), 0, name, "K");
    p.number_field = field;
    return p;
  };
  t.push_back(factor("strength", "multiply the noise deviation told to the denoiser by K", &Settings::strength));
  t.push_back(factor("chroma", "the same for the two colour-difference channels only", &Settings::chroma));

  // The default 0 lies outside 1 to 4096 on purpose: it stands for "decided by the run".
  // set_parameter() accepts it by comparing with the default before the range.
  Parameter threads = spelt(ranged(row("threads", T::whole, "worker threads", "the OpenMP runtime's default", !result),
                                   1, kMaxThreads, false, 0.0),
                            'j', "threads", "N");
  threads.whole_field = &Settings::threads;
  t.push_back(threads);

  // The upper bound 9.2e18 lies just under 2^63, about 9.223e18, so a value that passes in_range()
  // fits the conversion to uint64_t in set_parameter().
  Parameter memory = spelt(ranged(row("max_memory", T::size,
                                      "use at most about that many bytes (K, M, G, T suffixes): fewer tiles at once",
                                      "the memory this machine has left", !result),
                                  kMinMemoryBudget, 9.2e18, false, 0.0, "bytes"),
                           'm', "max-memory", "BYTES", false);
  memory.size_field = &Settings::memory_budget;
  t.push_back(memory);

  t.push_back(keyword(ranged(row("a", T::number, "the Poisson-Gaussian gain", nullptr, result), kMinGain, kMaxGain,
                             false, NAN, "on the 0-255 scale")));
  t.push_back(keyword(ranged(row("b", T::number, "the Poisson-Gaussian floor", nullptr, result), 0.0, kMaxFloor, false,
                             NAN, "on the 0-255 scale squared")));
  // An infinite maximum means no upper bound: range_text() then says "above 0" alone. in_range()
  // still refuses infinity itself, because it tests for finite values first.
  t.push_back(keyword(ranged(row("data_range", T::number, "the value of full scale",
                                 "255 for uint8, 65535 for uint16, 1 for floats", result),
                             0.0, INFINITY, true, NAN)));
  return t;
}

// True for infinities too, so in_range() must test isfinite() before it calls this.
bool whole(double v) { return std::floor(v) == v; }

}  // namespace

const std::vector<Parameter>& run_parameters() {
  // Built on the first call, under C++'s guarantee that one thread initialises a local static. The
  // vector is const, so pointers from find_parameter() stay valid.
  static const std::vector<Parameter> table = make_table();
  return table;
}

const Parameter* find_parameter(const std::string& name) {
  for (const Parameter& p : run_parameters())
    if (name == p.name) return &p;
  return nullptr;
}

const Parameter& parameter(const std::string& name) {
  if (const Parameter* p = find_parameter(name)) return *p;
  throw std::out_of_range("no parameter '" + name + "'");
}

std::string number_shown(double value) {
  char text[32];
  // %g keeps six significant digits, so 1048576 would come out as 1.04858e+06; whole numbers below
  // 1e7 are printed in full instead. NaN fails the first comparison and infinity the second, and
  // both fall to %g.
  if (std::floor(value) == value && std::fabs(value) < 1e7)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%g", value);
  // 1e-06 as 1e-6, 1e+12 as 1e12
  std::string shown = text;
  // For "1e-06" the index steps past the minus sign and one zero is erased, giving "1e-6"; for
  // "1e+12" the plus sign goes. The loop leaves the last digit in place, even a zero.
  const std::size_t e = shown.find('e');
  if (e != std::string::npos) {
    std::size_t digits = e + 1;
    if (shown[digits] == '+') shown.erase(digits, 1);
    else if (shown[digits] == '-') ++digits;
    while (digits + 1 < shown.size() && shown[digits] == '0') shown.erase(digits, 1);
  }
  return shown;
}

// 1048576 as "1M": the largest power of 1024 that divides it.
static std::string size_text(double bytes) {
  const char* units = "KMGT";
  int unit = -1;
  // 1048576 becomes 1024, then 1, with unit at 1: "1M". 1536 leaves a remainder of 512, so it
  // stays "1536" without a suffix. The test for at least 1024 keeps 0 from turning into "0T".
  while (unit < 3 && std::fmod(bytes, 1024.0) == 0.0 && bytes >= 1024.0) {
    bytes /= 1024.0;
    ++unit;
  }
  return number_shown(bytes) + (unit >= 0 ? std::string(1, units[unit]) : "");
}

namespace {

// The choices of p joined as "a, b or c".
std::string choice_list(const Parameter& p) {
  // A row without a list of choices gives an empty string. With three names the separators are ",
  // " and then " or ", as in "auto, gaussian or poisson-gaussian".
  const std::vector<std::string> names = p.choices ? p.choices() : std::vector<std::string>();
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += names[i];
  }
  return list;
}

}  // namespace

std::string range_text(const Parameter& p) {
  switch (p.type) {
    case ParameterType::number:
      if (std::isinf(p.max)) return (p.min_excluded ? "above " : "at least ") + number_shown(p.min);
      return (p.min_excluded ? "above " + number_shown(p.min) + " and at most "
                             : "from " + number_shown(p.min) + " to ") +
             number_shown(p.max);
    case ParameterType::whole:
      return "from " + number_shown(p.min) + " to " + number_shown(p.max);
    case ParameterType::size:
      return "at least " + size_text(p.min);
    case ParameterType::choice:
      return choice_list(p);
    default:
      return "";
  }
}

bool in_range(const Parameter& p, double value) {
  // Must come first: whole() accepts infinities, and a number row may have an infinite maximum.
  if (!std::isfinite(value)) return false;
  switch (p.type) {
    case ParameterType::number:
      return (p.min_excluded ? value > p.min : value >= p.min) && value <= p.max;
    case ParameterType::whole:
      return whole(value) && value >= p.min && value <= p.max;
    case ParameterType::size:
      // The maximum is excluded here, unlike for numbers and whole numbers, which may equal it.
      return value >= p.min && value < p.max;
    default:
      return false;
  }
}

std::string refusal(const Parameter& p, const std::string& subject, const std::string& shown,
                    bool default_taken) {
  std::string kind;
  switch (p.type) {
    case ParameterType::number: kind = "a finite number " + range_text(p); break;
    case ParameterType::whole: kind = "a whole number " + range_text(p); break;
    case ParameterType::size: kind = "a size of " + range_text(p) + ", such as 800M or 2G"; break;
    default: kind = range_text(p); break;
  }
  const bool numeric = p.type == ParameterType::number || p.type == ParameterType::whole ||
                       p.type == ParameterType::size;
  // Adds the default only where the range doesn't already cover it. Threads 5000 gives "must be a
  // whole number from 1 to 4096 or 0 (the OpenMP runtime's default), not 5000"; strength, whose
  // default 1 is in range, gets no addition. A NaN default is skipped by isfinite().
  if (default_taken && numeric && std::isfinite(p.default_value) && !in_range(p, p.default_value))
    kind += " or " + number_shown(p.default_value) + " (" + (p.default_text ? p.default_text : "the default") + ")";
  return subject + " must be " + kind + ", not " + shown;
}

static void check(const Parameter& p, bool accepted, const std::string& shown) {
  if (!accepted) throw std::invalid_argument(refusal(p, p.name, shown, true));
}

void set_parameter(Settings& settings, const Parameter& p, double value) {
  // Everything is checked before a field is written, so a refused value leaves the settings as
  // they were.
  const bool accepted = p.type == ParameterType::flag ? value == 0.0 || value == 1.0
                                                      : value == p.default_value || in_range(p, value);
  check(p, accepted, number_shown(value));
  if (p.number_field) {
    settings.*p.number_field = value;
  } else if (p.whole_field) {
    // The cast can't overflow: the accepted values are 0 and whole numbers from 1 to kMaxThreads.
    settings.*p.whole_field = static_cast<int>(value);
  } else if (p.flag_field) {
    settings.*p.flag_field = value != 0.0;
  } else if (p.size_field) {
    settings.*p.size_field = static_cast<std::uint64_t>(value);
  } else {
    throw std::invalid_argument(std::string(p.name) + " is not a numeric setting");
  }
}

void set_parameter(Settings& settings, const Parameter& p, const std::string& value) {
  // Tested before p.choices() is called, because rows without a choice_field may have a null
  // choices pointer.
  if (!p.choice_field) throw std::invalid_argument(std::string(p.name) + " is not a named setting");
  bool known = false;
  // The match is exact, case included, and the alias of an option plays no part in it.
  for (const std::string& name : p.choices()) known = known || name == value;
  check(p, known, "'" + value + "'");
  settings.*p.choice_field = value;
}

std::string parameter_json(const Settings& settings, const Parameter& p) {
  // A number goes through number_shown(), so one that isn't whole keeps six significant digits:
  // 1.2345678 is written 1.23457.
  if (p.number_field) return number_shown(settings.*p.number_field);
  if (p.whole_field) return std::to_string(settings.*p.whole_field);
  if (p.flag_field) return settings.*p.flag_field ? "true" : "false";
  if (p.size_field) return std::to_string(settings.*p.size_field);
  if (p.choice_field) return "\"" + settings.*p.choice_field + "\"";
  throw std::invalid_argument(std::string(p.name) + " is not a setting");
}

}  // namespace pyrclean
