// parameters.h - every parameter of a denoising run, declared once.
//
// One row per parameter: its name (the word every front end uses for it: the JSON report's key,
// the Python keyword, the subject of its refusal), its type and range, its default, its unit, a
// line of help, its command-line spelling (a letter, a long name, a long alias) and its Python
// keyword. The front ends derive from the rows what they show and check: pyrdenoise's option
// parser, --help and the manual's options, the Python package's checks, docstrings and stubs,
// and the settings of the JSON report. The rows that are fields of Settings (denoise.h) set and
// read them through the row, so a new setting is one field and one row.
//
// The ranges are checked on the values as the caller gives them; sigma, a and b are on the 0-255
// scale here (the Python package scales them by its data_range).
#ifndef PYRCLEAN_DENOISE_PARAMETERS_H
#define PYRCLEAN_DENOISE_PARAMETERS_H

#include <cstddef>
#include <string>
#include <vector>

#include "denoise/denoise.h"

namespace pyrclean {

// The largest sigma on the 0-255 scale: beyond it the estimator's single-precision covariances
// lose the image (from about 1e9 nothing of it is left).
constexpr float kMaxSigma = 1e6f;

// The largest strength and chroma factor.
constexpr float kMaxFactor = 100.0f;

// The largest thread count a run takes.
constexpr int kMaxThreads = 4096;

// The smallest memory budget, in bytes (1 MiB).
constexpr double kMinMemoryBudget = 1048576.0;

enum class ParameterType {
  number,  // a finite real number within the range
  whole,   // a whole number within the range
  size,    // a count of bytes, at least the range's minimum
  choice,  // one of a list of names
  flag,    // on or off
  text,    // any text the front end's own rule accepts
};

struct Parameter {
  const char* name;  // the one name: JSON key, Python keyword, subject of messages
  ParameterType type;
  double min, max;         // number: the range, min excluded when min_excluded; whole: min..max
  bool min_excluded;       // number: "above min" rather than "from min"
  double default_value;    // number, whole, size, flag (1 on); may lie outside the range when
                           // it stands for "decided by the run" (threads 0, memory 0); NaN
                           // when the default is no value (sigma: estimated)
  const char* default_text;  // the default as --help and the manual say it, nullptr: none
  const char* unit;        // "on the 0-255 scale", "bytes", "" for none
  const char* help;        // one sentence without a final full stop, for --help
  char letter;             // the short command-line option, 0 for none
  const char* option;      // the long command-line option without "--", nullptr for none
  const char* alias;       // another long option for the same, nullptr for none
  const char* metavar;     // the value's name on the command line, nullptr for flags
  const char* python;      // the Python keyword, nullptr when the Python call has none
  // The names a choice takes, as front ends list them (nullptr for other types).
  std::vector<std::string> (*choices)();
  // Fields of Settings, for the rows that are one (nullptr otherwise).
  double Settings::*number_field;
  int Settings::*whole_field;
  bool Settings::*flag_field;
  std::string Settings::*choice_field;
  std::uint64_t Settings::*size_field;
  bool shapes_result;  // changes the denoised samples (the JSON report's settings list these)
};

// The parameters of a run: the denoiser's settings, then the noise model's figures.
const std::vector<Parameter>& run_parameters();

// A row of a front end's own, for an option of a program that is no parameter of a run (an
// output folder, a report format): its long option is its name, it has no range, no Settings
// field and no Python keyword. A program keeps such rows beside run_parameters() so that its
// --help and manual come from rows alike.
Parameter program_option(const char* name, ParameterType type, char letter, const char* metavar,
                         const char* help, const char* default_text = nullptr);

// The row of that name; nullptr for any other.
const Parameter* find_parameter(const std::string& name);

// The row of that name. Pre: it exists (throws std::out_of_range otherwise).
const Parameter& parameter(const std::string& name);

// The range as the messages and the help say it: "above 0 and at most 100", "from 1 to 4096",
// "at least 1M"; for a choice its names, "best, posterior or map"; "" for flags and texts.
std::string range_text(const Parameter& p);

// Whether a value lies within the row's range (number, whole, size; a whole number must be
// whole). NaN and infinities never do.
bool in_range(const Parameter& p, double value);

// The one-line refusal of a value: "<subject> must be a finite number above 0 and at most 100,
// not <shown>"; "a whole number from 1 to 4096", "a size of at least 1M, such as 800M or 2G",
// "best, posterior or map". `shown` is the value as the caller wrote it (quoted by the caller
// where it quotes). With `default_taken`, a default outside the range is named as taken too:
// "a whole number from 1 to 4096 or 0 (the OpenMP runtime's default)".
std::string refusal(const Parameter& p, const std::string& subject, const std::string& shown,
                    bool default_taken = false);

// Sets the Settings field of a row (a flag from 0 or 1). Pre: p has that kind of field.
// Throws: std::invalid_argument with refusal(p, p.name, value, true) when the value is out of
// range (the row's default value is accepted: it stands for "decided by the run").
void set_parameter(Settings& settings, const Parameter& p, double value);
void set_parameter(Settings& settings, const Parameter& p, const std::string& value);

// The value of a row's Settings field as JSON ("best" quoted, 1, true). Pre: p has a field.
std::string parameter_json(const Settings& settings, const Parameter& p);

// A number as the messages and the help show it: whole numbers below 1e7 in full ("1000000"),
// others as %g with a short exponent ("0.5", "1e-6", "1e12").
std::string number_shown(double value);

}  // namespace pyrclean

#endif
