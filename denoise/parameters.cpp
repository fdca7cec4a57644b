#include "denoise/parameters.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "denoise/method.h"
#include "denoise/noise_model.h"

namespace pyrclean {

namespace {

std::vector<std::string> method_choices() {
  std::vector<std::string> names;
  for (const Method& m : methods()) names.push_back(m.name);
  return names;
}

std::vector<std::string> noise_choices() { return {"auto", "gaussian", "poisson-gaussian"}; }

// A row with every optional part empty, filled in by the table below.
Parameter row(const char* name, ParameterType type, const char* help) {
  Parameter p{};
  p.name = name;
  p.type = type;
  p.help = help;
  p.unit = "";
  return p;
}

std::vector<Parameter> make_table() {
  std::vector<Parameter> t;

  Parameter sigma = row("sigma", ParameterType::number, "the noise deviation");
  sigma.min = 0.0;
  sigma.max = kMaxSigma;
  sigma.min_excluded = true;
  sigma.default_value = NAN;
  sigma.default_text = "estimated from the image and printed";
  sigma.unit = "on the 0-255 scale";
  sigma.letter = 's';
  sigma.option = "sigma";
  sigma.metavar = "SIGMA";
  sigma.python = "sigma";
  sigma.shapes_result = true;
  t.push_back(sigma);

  Parameter noise = row("noise", ParameterType::choice,
                        "the noise model: gaussian (white, one deviation) or poisson-gaussian "
                        "(variance a*x+b at clean value x); auto: the one the image shows");
  noise.default_text = "auto";
  noise.option = "noise";
  noise.metavar = "MODEL";
  noise.python = "noise";
  noise.choices = noise_choices;
  noise.shapes_result = true;
  t.push_back(noise);

  Parameter clip = row("clip_correction", ParameterType::flag,
                       "correct gaussian noise clipped at 0 and the top of the range");
  clip.default_value = 1.0;
  clip.default_text = "on";
  clip.option = "no-clip-correction";
  clip.python = "clip_correction";
  clip.flag_field = &Settings::clip_correction;
  clip.shapes_result = true;
  t.push_back(clip);

  Parameter method = row("method", ParameterType::choice, "the denoising method");
  method.default_text = "best";
  method.letter = 'e';
  method.option = "method";
  method.alias = "estimator";
  method.metavar = "NAME";
  method.python = "method";
  method.choices = method_choices;
  method.choice_field = &Settings::method;
  method.shapes_result = true;
  t.push_back(method);

  Parameter strength = row("strength", ParameterType::number,
                           "multiply the noise deviation told to the denoiser by K");
  strength.min = 0.0;
  strength.max = kMaxFactor;
  strength.min_excluded = true;
  strength.default_value = 1.0;
  strength.default_text = "1";
  strength.option = "strength";
  strength.metavar = "K";
  strength.python = "strength";
  strength.number_field = &Settings::strength;
  strength.shapes_result = true;
  t.push_back(strength);

  Parameter chroma = strength;
  chroma.name = "chroma";
  chroma.help = "the same for the two colour-difference channels only";
  chroma.option = "chroma";
  chroma.python = "chroma";
  chroma.number_field = &Settings::chroma;
  t.push_back(chroma);

  Parameter threads = row("threads", ParameterType::whole, "worker threads");
  threads.min = 1;
  threads.max = kMaxThreads;
  threads.default_text = "the OpenMP runtime's default";
  threads.letter = 'j';
  threads.option = "threads";
  threads.metavar = "N";
  threads.python = "threads";
  threads.whole_field = &Settings::threads;
  t.push_back(threads);

  Parameter memory = row("max_memory", ParameterType::size,
                         "use at most about that many bytes (K, M, G, T suffixes): fewer tiles at once");
  memory.min = kMinMemoryBudget;
  memory.max = 9.2e18;
  memory.default_text = "the memory this machine has left";
  memory.unit = "bytes";
  memory.letter = 'm';
  memory.option = "max-memory";
  memory.metavar = "BYTES";
  memory.size_field = &Settings::memory_budget;
  t.push_back(memory);

  Parameter a = row("a", ParameterType::number, "the Poisson-Gaussian gain");
  a.min = kMinGain;
  a.max = kMaxGain;
  a.default_value = NAN;
  a.unit = "on the 0-255 scale";
  a.python = "a";
  a.shapes_result = true;
  t.push_back(a);

  Parameter b = row("b", ParameterType::number, "the Poisson-Gaussian floor");
  b.min = 0.0;
  b.max = kMaxFloor;
  b.default_value = NAN;
  b.unit = "on the 0-255 scale squared";
  b.python = "b";
  b.shapes_result = true;
  t.push_back(b);

  Parameter range = row("data_range", ParameterType::number, "the value of full scale");
  range.min = 0.0;
  range.max = INFINITY;
  range.min_excluded = true;
  range.default_value = NAN;
  range.default_text = "255 for uint8, 65535 for uint16, 1 for floats";
  range.python = "data_range";
  range.shapes_result = true;
  t.push_back(range);
  return t;
}

bool whole(double v) { return std::floor(v) == v; }

}  // namespace

const std::vector<Parameter>& run_parameters() {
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
  if (std::floor(value) == value && std::fabs(value) < 1e7)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%g", value);
  // 1e-06 as 1e-6, 1e+12 as 1e12
  std::string shown = text;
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
  while (unit < 3 && std::fmod(bytes, 1024.0) == 0.0 && bytes >= 1024.0) {
    bytes /= 1024.0;
    ++unit;
  }
  return number_shown(bytes) + (unit >= 0 ? std::string(1, units[unit]) : "");
}

std::string choice_list(const Parameter& p, const char* quote) {
  const std::vector<std::string> names = p.choices ? p.choices() : std::vector<std::string>();
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += quote + names[i] + quote;
  }
  return list;
}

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
  if (!std::isfinite(value)) return false;
  switch (p.type) {
    case ParameterType::number:
      return (p.min_excluded ? value > p.min : value >= p.min) && value <= p.max;
    case ParameterType::whole:
      return whole(value) && value >= p.min && value <= p.max;
    case ParameterType::size:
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
  if (default_taken && numeric && std::isfinite(p.default_value) && !in_range(p, p.default_value))
    kind += " or " + number_shown(p.default_value) + " (" + (p.default_text ? p.default_text : "the default") + ")";
  return subject + " must be " + kind + ", not " + shown;
}

static void check(const Parameter& p, bool accepted, const std::string& shown) {
  if (!accepted) throw std::invalid_argument(refusal(p, p.name, shown, true));
}

void set_parameter(Settings& settings, const Parameter& p, double value) {
  const bool accepted = p.type == ParameterType::flag ? value == 0.0 || value == 1.0
                                                      : value == p.default_value || in_range(p, value);
  check(p, accepted, number_shown(value));
  if (p.number_field) {
    settings.*p.number_field = value;
  } else if (p.whole_field) {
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
  if (!p.choice_field) throw std::invalid_argument(std::string(p.name) + " is not a named setting");
  bool known = false;
  for (const std::string& name : p.choices()) known = known || name == value;
  check(p, known, "'" + value + "'");
  settings.*p.choice_field = value;
}

std::string parameter_json(const Settings& settings, const Parameter& p) {
  if (p.number_field) return number_shown(settings.*p.number_field);
  if (p.whole_field) return std::to_string(settings.*p.whole_field);
  if (p.flag_field) return settings.*p.flag_field ? "true" : "false";
  if (p.size_field) return std::to_string(settings.*p.size_field);
  if (p.choice_field) return "\"" + settings.*p.choice_field + "\"";
  throw std::invalid_argument(std::string(p.name) + " is not a setting");
}

}  // namespace pyrclean
