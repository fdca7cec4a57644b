/*
 * Turns a command line into a filled PyrdenoiseOptions or a one-line error, and builds the help
 * text from the same table. The parser looks each spelling up in option_table, works out whether a
 * value belongs to it and hands that value to the entry's applier, which checks it and stores the
 * result. Combinations of options and the number of positionals are judged only after the last
 * argument, by place_positionals. The help functions walk the same table, so a changed spelling
 * reaches parser and help together. Table entries point at Parameter rows instead of copying them,
 * so those rows must stay where they are for as long as the table is used.
 */
#include "app/pyrdenoise_options.h"

#include "app/frontend.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace pyrclean;

namespace {

using Applier = bool (*)(const Parameter& p, const char* value, PyrdenoiseOptions* options,
                         std::string* error);

// One option of the command line: its declaration (a row of the library's run_parameters(), or
// one of the program's own rows below), what it does (nullptr: -h and --version, which end the
// parse), and for the options whose --help entry is more than the row says, that entry's text.
struct OptionInfo {
  // Not owned: it points into a table of rows that must not move or be destroyed.
  const Parameter* parameter;
  // Returns true once the value is stored; on false it has set *error. The value is null for
  // options without a metavar, so a flag's applier must not read it.
  Applier apply;
  // When this is null, option_text composes the entry from the row.
  std::string (*help)();
};

// The value must not be null. Flags are parsed with a null value, so their appliers must not come
// here.
std::string quoted(const char* value) { return std::string("'") + value + "'"; }

// The refusal of the row, with the option's long name as its subject.
bool refuse(const Parameter& p, const char* value, std::string* error) {
  *error = refusal(p, p.option, quoted(value));
  // The constant false lets an applier refuse and return in one expression.
  return false;
}

// A whole decimal number in the row's range.
bool parse_whole(const char* text, const Parameter& p, int* result) {
  // strtol would skip leading blanks and take a sign, so demanding a digit first turns away "", "
  // 5", "+5" and "-5".
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "5x" stops at the x, and a number too long for long sets errno. The range test comes before
  // the cast to int, so a row read here needs a range that fits an int.
  if (*end != '\0' || errno != 0 || !in_range(p, static_cast<double>(value))) return false;
  *result = static_cast<int>(value);
  return true;
}

// A size: a number that strtod reads, optionally followed by K, M, G or T (powers of 1024) and
// an optional "B" or "iB", in the row's range (at least 1 MiB and below 2^63 bytes).
bool parse_memory(const char* text, const Parameter& p, std::uint64_t* bytes) {
  // strtod skips leading blanks by itself, so they are refused beforehand. It also reads a minus
  // sign, which leaves negative sizes to the range test.
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text) return false;
  const char* units = "KMGT";
  // This test must come first: strchr also finds the terminating zero, so a plain number would
  // match at index 4 and be multiplied by 2^50.
  if (*end != '\0') {
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(*end)));
    if (!unit) return false;
    // The index in "KMGT" gives the power: "1.5GiB" finds G at index 2, so 1.5 is multiplied by
    // 2^30, giving 1610612736.
    value = std::ldexp(value, 10 * static_cast<int>(unit - units + 1));
    ++end;
    // The B is accepted only after a unit letter, so "512B" has already been refused above. The
    // letter may be in either case but this ending may not: "1gB" passes, "1gb" leaves the b
    // unread and fails.
    if (std::strcmp(end, "iB") == 0 || std::strcmp(end, "B") == 0) end += std::strlen(end);
  }
  // The range is tested while the value is still a double, because converting one that does not
  // fit the integer type is undefined. The cast then drops any fraction of a byte.
  if (*end != '\0' || !in_range(p, value)) return false;
  *bytes = static_cast<std::uint64_t>(value);
  return true;
}

// A number that strtod reads in full from text (no blanks), in the row's range.
bool parse_number(const std::string& text, const Parameter& p, double* value) {
  // For an empty text strtod would stop at the terminator straight away, and the text would pass
  // as a fully read 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // *value has been written even when this returns false, so callers must use it only on success.
  return *end == '\0' && in_range(p, *value);
}

// gaussian[:SIGMA] or poisson-gaussian[:A,B].
bool parse_noise(const char* text, PyrdenoiseOptions* options) {
  const std::string value(text);
  const std::size_t colon = value.find(':');
  // Without a colon, find returns npos and substr takes the whole text as the model's name.
  const std::string kind = value.substr(0, colon);
  if (kind == "gaussian") {
    float sigma = 0.0f;
    if (colon != std::string::npos && !parse_sigma(text + colon + 1, &sigma)) return false;
    // The options are touched only after the figures have been read. Both branches set both have_
    // flags, so a later --noise fully replaces an earlier one.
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
    // The first comma splits the figures: "0.5,2" gives "0.5" and "2". With "1,2,3" the second
    // part is "2,3", which parse_number does not read to its end, so the whole value is refused.
    const std::size_t comma = figures.find(',');
    if (comma == std::string::npos || !parse_number(figures.substr(0, comma), parameter("a"), &a) ||
        !parse_number(figures.substr(comma + 1), parameter("b"), &b))
      return false;
  }
  options->noise = NoiseChoice::poisson_gaussian;
  // Only the flag is cleared; sigma itself keeps any earlier figure, so have_sigma has to be asked
  // first.
  options->have_sigma = false;
  options->have_ab = colon != std::string::npos;
  options->a = a;
  options->b = b;
  return true;
}

// Giving a sigma also chooses the Gaussian model, and the last option wins: "--noise
// poisson-gaussian -s 5" ends as gaussian with sigma 5, while "-s 5 --noise gaussian" ends with
// sigma to be estimated.
bool apply_sigma(const Parameter&, const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_sigma(value, &o->sigma)) {
    o->noise = NoiseChoice::gaussian;
    o->have_ab = false;
    return o->have_sigma = true;
  }
  *error = sigma_refusal(value);
  return false;
}

// --noise names its model with the figures attached, a grammar of its own.
bool apply_noise(const Parameter&, const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (parse_noise(value, o)) return true;
  *error = "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not " + quoted(value);
  return false;
}

// A number that strtod reads in full (no leading blanks), narrowed to float as the denoiser
// takes it, in the row's range.
bool parse_float(const char* text, const Parameter& p, double* value) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  // Narrowing comes before the range test, so the figure tested is the one that is stored. 1e-50,
  // for instance, becomes 0 as a float and is judged as 0, not as a tiny positive number.
  const float narrowed = static_cast<float>(std::strtod(text, &end));
  *value = narrowed;
  return *end == '\0' && in_range(p, *value);
}

// A row that is a field of Settings: the value read by the row's type and set through the row.
// A flag's option ("--no-clip-correction") turns it off.
bool apply_setting(const Parameter& p, const char* value, PyrdenoiseOptions* o, std::string* error) {
  // Stays 0 for a flag, and that 0 is what switches the setting off below.
  double number = 0.0;
  bool read = true;
  switch (p.type) {
    case ParameterType::choice:
      // Names must match exactly, including case. A choice is stored as a string, so it returns
      // here instead of going on to the numeric set_parameter call.
      for (const std::string& name : p.choices())
        if (name == value) {
          set_parameter(o->settings, p, name);
          return true;
        }
      return refuse(p, value, error);
    case ParameterType::number: read = parse_float(value, p, &number); break;
    case ParameterType::whole: {
      int whole = 0;
      read = parse_whole(value, p, &whole);
      number = whole;
      break;
    }
    case ParameterType::size: {
      std::uint64_t bytes = 0;
      read = parse_memory(value, p, &bytes);
      // The size was itself cut from a double to a whole number, so turning it back into a double
      // loses nothing.
      number = static_cast<double>(bytes);
      break;
    }
    // The value is null here and must not be read; read stays true, so refuse is not reached with
    // it.
    default: break;  // a flag: off
  }
  if (!read) return refuse(p, value, error);
  set_parameter(o->settings, p, number);
  return true;
}

// Quality is a field of the options, not of Settings, so it cannot go through apply_setting
// although it is read by the same parse_whole.
bool apply_quality(const Parameter& p, const char* value, PyrdenoiseOptions* o, std::string* error) {
  return parse_whole(value, p, &o->quality) || refuse(p, value, error);
}

// Emptiness is refused here because place_positionals asks only whether the pointer is set. The
// pointer is kept without copying the text, so argv must outlive the options.
bool apply_output_dir(const Parameter&, const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (*value != '\0') {
    o->output_dir = value;
    return true;
  }
  *error = "the output folder of -o must not be empty";
  return false;
}

// An empty suffix is accepted and equals the default, so place_positionals treats it as if the
// option had not been given.
bool apply_suffix(const Parameter&, const char* value, PyrdenoiseOptions* o, std::string* error) {
  if (!std::strchr(value, '/')) {
    o->suffix = value;
    return true;
  }
  *error = "suffix must not contain '/', not " + quoted(value);
  return false;
}

// In these flag appliers the assignment's own value, true, is also the report of success.
bool apply_quiet(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->quiet = true; }
bool apply_verbose(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->verbose = true; }
bool apply_progress(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->progress = true; }
bool apply_overwrite(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->overwrite = true; }
bool apply_interlace(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->interlace = true; }
bool apply_json(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) { return o->json = true; }
bool apply_estimate_only(const Parameter&, const char*, PyrdenoiseOptions* o, std::string*) {
  return o->estimate_only = true;
}

// What pyrdenoise does with files and its output: options that are no parameter of a run.
const std::vector<Parameter>& own_rows() {
  // Built once and not changed afterwards, which keeps the addresses handed out by own_row valid.
  static const std::vector<Parameter> rows = [] {
    using T = ParameterType;
    // Built outside the list because its range has to be set after program_option returns;
    // parse_whole tests against it.
    Parameter quality = program_option("quality", T::whole, 0, "Q", "for JPEG and WebP outputs", "the format's own");
    quality.min = 1;
    quality.max = 100;
    return std::vector<Parameter>{
        program_option("estimate-only", T::flag, 0, nullptr, "print the noise estimate of every INPUT and write nothing"),
        program_option("output-dir", T::text, 'o', "DIR", "write every INPUT into DIR under its own name"),
        program_option("suffix", T::text, 0, "S", "with -o: add S to each name before its extension"),
        program_option("overwrite", T::flag, 0, nullptr, "with -o: replace outputs that exist", "skip them"),
        quality,
        program_option("interlace", T::flag, 0, nullptr, "write PNG outputs Adam7-interlaced"),
        program_option("json", T::flag, 0, nullptr, "reports as JSON lines on standard output"),
        program_option("quiet", T::flag, 'q', nullptr, "print nothing but errors"),
        program_option("verbose", T::flag, 'v', nullptr, "print the tile grid and the memory figures of the run"),
        program_option("progress", T::flag, 0, nullptr, "progress as plain lines, one per percent",
                       "one line rewritten in place, on a terminal only"),
        program_option("help", T::flag, 'h', nullptr, "print this help"),
        program_option("version", T::flag, 0, nullptr, "print the version"),
    };
  }();
  return rows;
}

const Parameter& own_row(const char* name) {
  for (const Parameter& p : own_rows())
    if (std::strcmp(p.name, name) == 0) return p;
  // Reached when option_table names a row that does not exist, so a misspelt name shows at the
  // first use of the table.
  throw std::out_of_range(name);
}

// --noise's entry: its grammar, with the ranges of the poisson-gaussian figures from their rows.
std::string noise_help() {
  return "gaussian[:SIGMA] or poisson-gaussian[:A,B] (variance A*x+B " + std::string(parameter("a").unit) +
         ", A " + range_text(parameter("a")) + ", B " + range_text(parameter("b")) +
         "); figures left out are estimated, and without --noise the model is chosen from the image";
}

// Adding an option is one row (the library's, or own_rows') and one line here: a Settings row
// takes apply_setting, others a small applier above. The order is that of --help and of the
// manual.
const std::vector<OptionInfo>& option_table() {
  // Rows are fetched by row name, which can differ from the spelling: clip_correction is the row
  // behind --no-clip-correction.
  static const std::vector<OptionInfo> table = {
      {&parameter("sigma"), apply_sigma, nullptr},
      {&parameter("noise"), apply_noise, noise_help},
      {&parameter("clip_correction"), apply_setting, nullptr},
      {&parameter("method"), apply_setting, nullptr},
      {&parameter("strength"), apply_setting, nullptr},
      {&parameter("chroma"), apply_setting, nullptr},
      {&own_row("estimate-only"), apply_estimate_only, nullptr},
      {&own_row("output-dir"), apply_output_dir, nullptr},
      {&own_row("suffix"), apply_suffix, nullptr},
      {&own_row("overwrite"), apply_overwrite, nullptr},
      {&own_row("quality"), apply_quality, nullptr},
      {&own_row("interlace"), apply_interlace, nullptr},
      {&own_row("json"), apply_json, nullptr},
      {&parameter("threads"), apply_setting, nullptr},
      {&parameter("max_memory"), apply_setting, nullptr},
      {&own_row("quiet"), apply_quiet, nullptr},
      {&own_row("verbose"), apply_verbose, nullptr},
      {&own_row("progress"), apply_progress, nullptr},
      {&own_row("help"), nullptr, nullptr},
      {&own_row("version"), nullptr, nullptr},
  };
  return table;
}

// The metavar alone decides this, so a row given one starts to consume an argument and its applier
// gets a value that is not null.
bool takes_value(const OptionInfo& option) { return option.parameter->metavar != nullptr; }

bool apply(const OptionInfo& option, const char* value, PyrdenoiseOptions* options,
           std::string* error) {
  // An entry without an applier counts as a success; the parser then asks outcome_of and stops.
  return !option.apply || option.apply(*option.parameter, value, options, error);
}

// The letter must not be zero, since that would match the first row without a short form. The
// parser's loop ends at the terminator and so does not pass one.
const OptionInfo* find_short(char letter) {
  for (const OptionInfo& option : option_table())
    if (option.parameter->letter == letter) return &option;
  return nullptr;
}

// The long name or its alias.
const OptionInfo* find_long(const std::string& name) {
  for (const OptionInfo& option : option_table()) {
    const Parameter& p = *option.parameter;
    // Only full names match, so an abbreviation such as --sig is unknown. The alias may be null
    // and is tested before the comparison.
    if (name == p.option || (p.alias && name == p.alias)) return &option;
  }
  return nullptr;
}

ParseOutcome outcome_of(const OptionInfo& option) {
  if (std::strcmp(option.parameter->name, "help") == 0) return PARSE_HELP;
  if (std::strcmp(option.parameter->name, "version") == 0) return PARSE_VERSION;
  return PARSE_RUN;
}

// Positionals are INPUT OUTPUT, or with -o or --estimate-only INPUT...; the options that only
// make sense with -o are refused without it.
bool place_positionals(const std::vector<const char*>& positionals, PyrdenoiseOptions* options,
                       std::string* error) {
  // Tested first, because the next branch treats the two modes alike and would accept both
  // together.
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
  // Compared only here, where output has just been set; in the modes that returned above it is
  // still null.
  if (options->json && std::strcmp(options->output, "-") == 0) {
    *error = "--json writes to standard output, which OUTPUT '-' takes";
    return false;
  }
  return true;
}

// A row's --help text: its help, unit and range, its alias and its default. A flag spelt
// "--no-..." turns its row off, so it says so and leaves out the default (on).
std::string option_text(const Parameter& p) {
  const bool negated = std::strncmp(p.option, "no-", 3) == 0;
  // The help of a row spelt "no-..." must therefore read on after "do not".
  std::string text = negated ? std::string("do not ") + p.help : p.help;
  const std::string range = range_text(p);
  if (!range.empty()) text += (p.type == ParameterType::choice ? ": " : ", ") + range;
  if (*p.unit) text += std::string(" ") + p.unit;
  // A default of "best" and an alias "estimator" give " (default: best; also --estimator)"; with
  // neither, no brackets are added.
  std::string notes;
  if (p.default_text && !negated) notes = std::string("default: ") + p.default_text;
  if (p.alias) notes += (notes.empty() ? "" : "; ") + std::string("also --") + p.alias;
  return notes.empty() ? text : text + " (" + notes + ")";
}

// "  -s, --sigma S" and its text from column 23, wrapped at 79 columns.
std::string help_entry(const PyrdenoiseOption& option) {
  const Parameter& p = *option.parameter;
  std::string left = p.letter ? std::string("  -") + p.letter + ", " : std::string("      ");
  left += std::string("--") + p.option + (option.value.empty() ? "" : " " + option.value);
  const std::size_t column = 23, width = 79;
  // "  -s, --sigma S" has 15 characters and gets 8 blanks. From 22 characters on, two blanks
  // follow instead: "      --no-clip-correction" has 26, so its text starts at column 28 and only
  // its wrapped lines return to 23.
  std::string out = left + (left.size() + 1 < column ? std::string(column - left.size(), ' ') : "  ");
  std::size_t at = out.size();
  std::size_t pos = 0;
  const std::string& text = option.text;
  bool first = true;
  while (pos < text.size()) {
    std::size_t next = text.find(' ', pos);
    if (next == std::string::npos) next = text.size();
    const std::string word = text.substr(pos, next - pos);
    // The 1 is the blank before the word. At position 70 a word of 8 characters ends exactly at 79
    // and stays, while one of 9 moves to the next line. A word wider than the column is not split.
    if (!first && at + 1 + word.size() > width) {
      out += "\n" + std::string(column, ' ');
      at = column;
    } else if (!first) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    first = false;
    // Steps over the blank; after the last word this lies beyond the end and stops the loop.
    pos = next + 1;
  }
  return out + "\n";
}

}  // namespace

ParseOutcome parse_pyrdenoise_options(int argc, char** argv, PyrdenoiseOptions* options,
                                      std::string* error) {
  *options = PyrdenoiseOptions();
  std::vector<const char*> positionals;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" has no second character and counts as a positional, which lets it stand for
    // standard input or output.
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      positionals.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {  // --name, --name=value, --name value
      // The first '=' splits the argument, so a value may contain more of them. "--sigma=" passes
      // an empty value to the applier and does not take the next argument.
      const char* equals = std::strchr(arg, '=');
      const std::string name = equals ? std::string(arg + 2, equals) : std::string(arg + 2);
      const std::string shown = "--" + name;
      const OptionInfo* option = find_long(name);
      if (!option) {
        *error = "unknown option '" + shown + "'";
        return PARSE_ERROR;
      }
      const char* value = nullptr;
      if (takes_value(*option)) {
        if (equals) {
          value = equals + 1;
        } else if (i + 1 < argc) {
          // Advancing i keeps the loop from reading the value again as an argument of its own.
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
      // Returning here skips place_positionals, so --help and --version work without INPUT.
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
      if (takes_value(*option)) {
        // The rest of the word is the value if there is any: in "-qs5" q is applied as a flag and
        // s receives "5". In "-qs 5" nothing follows the s, so the next argument is taken.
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
      // The value has used up the rest of the word; going on would look up the 5 of "-s5" as an
      // option letter.
      if (value) break;
    }
  }
  // Options may follow the positionals, so these rules can be checked only once all arguments have
  // been read.
  return place_positionals(positionals, options, error) ? PARSE_RUN : PARSE_ERROR;
}

const char* pyrdenoise_usage() {
  return "Usage: pyrdenoise [options] INPUT OUTPUT\n"
         "       pyrdenoise [options] -o DIR INPUT...\n"
         "       pyrdenoise --estimate-only [options] INPUT...";
}

std::string pyrdenoise_help() {
  std::string help = std::string(pyrdenoise_usage()) +
                     "\n"
                     "Denoises noisy photographs (PNG, JPEG, TIFF, OpenEXR, WebP, HEIF, camera raw, ...;\n"
                     "grey or colour, with or without alpha, 8 or 16 bits or floating point) with a BLS-GSM\n"
                     "estimator on a steerable pyramid. The output's format follows its extension (the\n"
                     "input's for \"-\" or none), its bit depth and metadata the input's. \"-\" as INPUT\n"
                     "reads standard input, as OUTPUT writes standard output.\n"
                     "\n"
                     "Options:\n";
  for (const PyrdenoiseOption& option : pyrdenoise_option_list()) help += help_entry(option);
  return help +
         "\n"
         "Exit status: 0 done, 1 a file could not be read or written (with -o: any file), 2 bad\n"
         "usage.\n";
}

std::vector<PyrdenoiseOption> pyrdenoise_option_list() {
  std::vector<PyrdenoiseOption> list;
  for (const OptionInfo& info : option_table()) {
    const Parameter& p = *info.parameter;
    PyrdenoiseOption option;
    // Points at the table's row, not at a copy, so it stays valid after the list is gone.
    option.parameter = &p;
    if (p.letter) option.spellings.push_back(std::string("-") + p.letter);
    option.spellings.push_back(std::string("--") + p.option);
    if (p.alias) option.spellings.push_back(std::string("--") + p.alias);
    // A std::string must not be built from a null pointer, so a flag's missing metavar becomes "",
    // which help_entry tests for.
    option.value = p.metavar ? p.metavar : "";
    option.text = info.help ? info.help() : option_text(p);
    list.push_back(option);
  }
  return list;
}

std::string pyrdenoise_settings_json(const Settings& settings) {
  std::string json;
  for (const Parameter& p : run_parameters()) {
    // Rows without a field in Settings hold no value that could be printed from it, so they are
    // passed over.
    const bool field = p.number_field || p.whole_field || p.flag_field || p.choice_field || p.size_field;
    // The first entry brings the opening brace and later ones a comma, so at least one row must
    // qualify for the result to be a JSON object. Names are written unescaped and must need no
    // escaping.
    if (field && p.shapes_result)
      json += (json.empty() ? "{\"" : ",\"") + std::string(p.name) + "\":" + parameter_json(settings, p);
  }
  return json + "}";
}
