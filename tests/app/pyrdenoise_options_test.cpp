// pyrdenoise's command-line parser.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pyrdenoise_options.h"

using namespace pyrclean;

namespace {

// The names in the options point into the arguments, which stay until the next call.
ParseOutcome parse(std::vector<std::string> args, PyrdenoiseOptions* options, std::string* error) {
  // The options keep pointers into these strings, so a local vector would leave them dangling on
  // return. For the same reason, names from an earlier parse must not be read after the next call.
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "pyrdenoise");
  std::vector<char*> argv;
  // The pointers are taken after the program name is inserted, because that insertion moves the
  // strings and may reallocate the vector.
  for (std::string& a : kept) argv.push_back(&a[0]);
  // Ends the array as main's argv ends, with a null pointer that the count passed below leaves
  // out.
  argv.push_back(nullptr);
  return parse_pyrdenoise_options(static_cast<int>(kept.size()), argv.data(), options, error);
}

TEST(PyrdenoiseOptions, AcceptedForms) {
  // Between them the rows cover a value attached to its letter, as a separate word or after '=';
  // options placed between and after the file names; and letters run together, where -qj2 means -q
  // and then -j with value 2. A repeated option takes its last value, a lone "-" is a file name,
  // and after "--" even --help is one.
  const struct {
    std::vector<std::string> args;
    bool have_sigma;
    float sigma;
    const char* method;
    int threads;
    bool quiet;
    const char *input, *output;
  } cases[] = {
      {{"in.png", "out.png"}, false, 0, "best", 0, false, "in.png", "out.png"},
      {{"-s", "12.5", "a", "b"}, true, 12.5f, "best", 0, false, "a", "b"},
      {{"-s12.5", "--estimator=map", "a", "b"}, true, 12.5f, "map", 0, false, "a", "b"},
      {{"a", "--sigma", "1e1", "b", "-e", "posterior"}, true, 10, "posterior", 0, false, "a", "b"},
      {{"--sigma=3", "-j", "4", "--quiet", "-", "-"}, true, 3, "best", 4, true, "-", "-"},
      {{"-qj2", "-qs", "7", "a", "b"}, true, 7, "best", 2, true, "a", "b"},
      {{"-s", "5", "-s", "6", "--threads=3", "a", "b"}, true, 6, "best", 3, false, "a", "b"},
      {{"--", "-s", "-q"}, false, 0, "best", 0, false, "-s", "-q"},
      {{"-e", "map", "-e", "posterior", "a", "--", "--help"}, false, 0, "posterior", 0, false, "a", "--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PyrdenoiseOptions o;
    std::string error;
    ASSERT_EQ(parse(c.args, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.have_sigma, c.have_sigma);
    // Without a given sigma the number has no agreed meaning, so only the flag is checked.
    if (c.have_sigma) {
      EXPECT_EQ(o.sigma, c.sigma);
    }
    EXPECT_EQ(o.settings.method, c.method);
    EXPECT_EQ(o.settings.threads, c.threads);
    EXPECT_EQ(o.quiet, c.quiet);
    ASSERT_EQ(o.inputs.size(), 1u);
    EXPECT_STREQ(o.inputs[0], c.input);
    EXPECT_STREQ(o.output, c.output);
  }
}

TEST(PyrdenoiseOptions, NoiseModels) {
  // A model can come with its figures, which set have_sigma or have_ab, or without them, which
  // leaves both flags false. -s selects the gaussian model itself, and a later choice also
  // discards the figures of the earlier one: after poisson-gaussian:1,2 the option -s 5 leaves
  // have_ab false.
  const struct {
    std::vector<std::string> args;
    NoiseChoice noise;
    bool have_sigma;
    float sigma;
    bool have_ab;
    double a, b;
    bool clip_correction;
  } cases[] = {
      {{"a", "b"}, NoiseChoice::automatic, false, 0, false, 0, 0, true},
      {{"--noise", "gaussian", "a", "b"}, NoiseChoice::gaussian, false, 0, false, 0, 0, true},
      {{"--noise=gaussian:12.5", "a", "b"}, NoiseChoice::gaussian, true, 12.5f, false, 0, 0, true},
      {{"--noise", "poisson-gaussian", "a", "b"}, NoiseChoice::poisson_gaussian, false, 0, false, 0, 0, true},
      {{"--noise=poisson-gaussian:8.5,9", "a", "b"}, NoiseChoice::poisson_gaussian, false, 0, true, 8.5, 9, true},
      {{"--noise=poisson-gaussian:2e-1,0", "--no-clip-correction", "a", "b"}, NoiseChoice::poisson_gaussian, false, 0, true, 0.2, 0, false},
      // the last of --sigma and --noise counts
      {{"-s", "5", "--noise=poisson-gaussian", "a", "b"}, NoiseChoice::poisson_gaussian, false, 0, false, 0, 0, true},
      {{"--noise=poisson-gaussian:1,2", "-s", "5", "a", "b"}, NoiseChoice::gaussian, true, 5, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PyrdenoiseOptions o;
    std::string error;
    ASSERT_EQ(parse(c.args, &o, &error), PARSE_RUN) << error;
    EXPECT_EQ(o.noise, c.noise);
    EXPECT_EQ(o.have_sigma, c.have_sigma);
    if (c.have_sigma) {
      EXPECT_EQ(o.sigma, c.sigma);
    }
    EXPECT_EQ(o.have_ab, c.have_ab);
    if (c.have_ab) {
      // Exact comparison works here because 2e-1 and 0.2 denote the same decimal number and so
      // round to the same double.
      EXPECT_EQ(o.a, c.a);
      EXPECT_EQ(o.b, c.b);
    }
    EXPECT_EQ(o.settings.clip_correction, c.clip_correction);
  }
  // The figures are bounded as well as parsed: a of 0 is refused although b of 0 is accepted
  // above, and 1e-7, 2e6 and 2e12 are out of range. Names are case sensitive, an empty figure
  // after the colon is an error, and so is a blank after the comma.
  for (const char* refused : {"laplace", "gaussian:", "gaussian:0", "gaussian:x", "Gaussian",
                              "poisson-gaussian:1", "poisson-gaussian:0,1", "poisson-gaussian:1,-1",
                              "poisson-gaussian:1,inf", "poisson-gaussian:,1", "poisson-gaussian:1, 2",
                              "poisson-gaussian:1e-7,1", "poisson-gaussian:2e6,1", "poisson-gaussian:1,2e12"}) {
    PyrdenoiseOptions o;
    std::string error;
    EXPECT_EQ(parse({"--noise", refused, "a", "b"}, &o, &error), PARSE_ERROR) << refused;
    EXPECT_EQ(error, "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not '" +
                         std::string(refused) + "'");
  }
}

// The batch, control and output options: where the file names go and what each one sets.
TEST(PyrdenoiseOptions, BatchControlAndOutputForms) {
  // The same object serves all four parses in this test, so the defaults checked at the end also
  // show that a parse resets what earlier ones had set.
  PyrdenoiseOptions o;
  std::string error;
  ASSERT_EQ(parse({"-o", "out", "a.jpg", "--suffix=-nr", "b.png", "--overwrite", "--json"}, &o, &error),
            PARSE_RUN) << error;
  // With an output folder given, both file names are inputs and output stays null; without -o the
  // last name would be the output.
  ASSERT_EQ(o.inputs.size(), 2u);
  EXPECT_STREQ(o.inputs[0], "a.jpg");
  EXPECT_STREQ(o.inputs[1], "b.png");
  EXPECT_STREQ(o.output_dir, "out");
  EXPECT_STREQ(o.suffix, "-nr");
  EXPECT_TRUE(o.overwrite);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.output, nullptr);

  // Estimating writes no image, so all three names count as inputs and no output is needed.
  ASSERT_EQ(parse({"--estimate-only", "a", "b", "c"}, &o, &error), PARSE_RUN) << error;
  EXPECT_TRUE(o.estimate_only);
  EXPECT_EQ(o.inputs.size(), 3u);

  ASSERT_EQ(parse({"--strength", "1.5", "--chroma=2", "--quality", "80", "--interlace", "a", "b"}, &o,
                  &error),
            PARSE_RUN) << error;
  EXPECT_EQ(o.settings.strength, 1.5);
  EXPECT_EQ(o.settings.chroma, 2.0);
  EXPECT_EQ(o.quality, 80);
  EXPECT_TRUE(o.interlace);
  EXPECT_STREQ(o.output, "b");
  // the defaults
  ASSERT_EQ(parse({"a", "b"}, &o, &error), PARSE_RUN);
  EXPECT_EQ(o.settings.strength, 1.0);
  EXPECT_EQ(o.settings.chroma, 1.0);
  EXPECT_EQ(o.quality, 0);
  EXPECT_FALSE(o.interlace || o.json || o.estimate_only || o.overwrite);
  EXPECT_EQ(o.output_dir, nullptr);
}

TEST(PyrdenoiseOptions, HelpAndVersionStopTheParse) {
  // Arguments are handled from left to right and the first decisive one ends the parse. Hence
  // --help before the unknown -x gives help, while -x before --help is an error. Help also comes
  // before the check for missing file names, as "a -qh" shows, and a flag refuses a value after
  // '='.
  const struct {
    std::vector<std::string> args;
    ParseOutcome outcome;
  } cases[] = {{{"-h"}, PARSE_HELP},
               {{"--help", "-x"}, PARSE_HELP},
               {{"a", "-qh"}, PARSE_HELP},
               {{"--version"}, PARSE_VERSION},
               {{"-x", "--help"}, PARSE_ERROR},
               {{"--version=1"}, PARSE_ERROR}};
  for (const auto& c : cases) {
    PyrdenoiseOptions o;
    std::string error;
    EXPECT_EQ(parse(c.args, &o, &error), c.outcome) << ::testing::PrintToString(c.args);
  }
}

TEST(PyrdenoiseOptions, VerboseProgressAndMaxMemory) {
  PyrdenoiseOptions o;
  std::string error;
  ASSERT_EQ(parse({"-v", "--progress", "a", "b"}, &o, &error), PARSE_RUN) << error;
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.progress);
  EXPECT_EQ(o.settings.memory_budget, 0u);
  // Units are binary, so 1.5G is 1.5 * 2^30 = 3 * 2^29 bytes, and a number without a unit is in
  // bytes. 1024k is exactly the 1M minimum and passes, while 1K falls below it. A blank before the
  // unit or letters after it make the value invalid.
  const struct {
    const char* value;
    std::uint64_t bytes;  // 0: refused
  } cases[] = {{"800M", 800ull << 20},   {"1.5G", 3ull << 29},   {"2147483648", 2147483648ull},
               {"1MiB", 1ull << 20},     {"1024k", 1ull << 20},  {"2GB", 2ull << 30},
               {"1T", 1ull << 40},       {"0", 0},               {"1K", 0},
               {"5X", 0},                {"", 0},                {"-1G", 0},
               {"1e30", 0},              {"12 M", 0},            {"1GiBs", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ParseOutcome outcome = parse({"-m", c.value, "a", "b"}, &o, &error);
    if (c.bytes == 0) {
      EXPECT_EQ(outcome, PARSE_ERROR);
      EXPECT_EQ(error, std::string("max-memory must be a size of at least 1M, such as 800M or 2G, not '") + c.value + "'");
    } else {
      ASSERT_EQ(outcome, PARSE_RUN) << error;
      EXPECT_EQ(o.settings.memory_budget, c.bytes);
    }
  }
}

// The help text lists every method of the table, so adding one shows up everywhere.
TEST(PyrdenoiseOptions, EstimatorNamesComeFromTheMethodTable) {
  for (const Method& m : methods()) {
    EXPECT_NE(pyrdenoise_help().find(m.name), std::string::npos);
    PyrdenoiseOptions o;
    std::string error;
    ASSERT_EQ(parse({"-e", m.name, "a", "b"}, &o, &error), PARSE_RUN);
    EXPECT_EQ(o.settings.method, m.name);
    // The name chosen with -e must lead method() back to the same row of the table, not merely be
    // stored.
    EXPECT_EQ(o.method().rule, m.rule);
  }
  // The help text has to begin with the usage text, word for word.
  EXPECT_EQ(pyrdenoise_help().rfind(pyrdenoise_usage(), 0), 0u);
}

// ------------------------------------------------- every option against its row

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The second-level section of a Markdown file under `heading`, without its heading line.
std::string section(const std::string& text, const std::string& heading) {
  // The newlines on both sides make the heading match as a whole line. A heading on the very first
  // line of the text is not found, since no newline comes before it.
  const std::size_t start = text.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  // The search starts one past the newline before the heading, so it finds the one that ends the
  // heading line.
  const std::size_t body = text.find('\n', start + 1) + 1;
  // Deeper headings such as "### " do not end the section, because the third character must be a
  // blank.
  const std::size_t end = text.find("\n## ", body);
  return text.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// Turns each run of blanks and line ends into a single space, so that texts wrapped at different
// widths can be compared.
std::string one_line(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// A value the row takes, and values it refuses with its refusal (none for texts and flags).
std::string taken_value(const Parameter& p) {
  // Numbers use the upper limit itself and sizes the lower one, which checks that these limits
  // belong to the range. For a choice the last name is used, so that name must be one the command
  // line accepts.
  switch (p.type) {
    case ParameterType::number:
    case ParameterType::whole: return number_shown(p.max);
    case ParameterType::size: return number_shown(p.min);
    case ParameterType::choice: return p.choices().back();
    default: return "x";
  }
}

std::vector<std::string> refused_values(const Parameter& p) {
  switch (p.type) {
    case ParameterType::number:
      // When the minimum is excluded it is itself a refused value; otherwise half of it is used,
      // which lies below it as long as the minimum is positive.
      return {number_shown(p.min_excluded ? p.min : p.min / 2), number_shown(p.max * 2), "nan", "x"};
    case ParameterType::whole: return {number_shown(p.min - 1), number_shown(p.max + 1), "1.5"};
    case ParameterType::size: return {number_shown(p.min - 1), "1X"};
    default: return {};
  }
}

// The choices of a row that the command line takes (--noise takes no 'auto': its default).
std::vector<std::string> taken_choices(const PyrdenoiseOption& option) {
  std::vector<std::string> taken;
  if (option.parameter->type != ParameterType::choice) return taken;
  for (const std::string& name : option.parameter->choices()) {
    PyrdenoiseOptions o;
    std::string error;
    // The real parser decides, so the list cannot drift away from what the command line accepts.
    if (parse({option.spellings.back(), name, "a", "b"}, &o, &error) == PARSE_RUN) taken.push_back(name);
  }
  return taken;
}

// Each option of the list: every spelling parses, with and without '=', an out-of-range value
// gets the row's refusal, --help has its entry, and the manual's OPTIONS has an entry for it in
// the same order under the same spellings, stating the row's range (or naming its choices).
TEST(PyrdenoiseOptions, EveryOptionAgreesWithItsRow) {
  const std::vector<PyrdenoiseOption> list = pyrdenoise_option_list();
  const std::string help = one_line(pyrdenoise_help());
  const std::string manual = section(read_text(std::string(PYRCLEAN_TEST_DIR) + "/../docs/pyrdenoise.md"), "OPTIONS");
  ASSERT_FALSE(manual.empty());
  // The manual's entries: a line, then a line starting ": " and its indented continuation.
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(manual);
  std::string line, previous;
  while (std::getline(lines, line)) {
    // A line starting ": " opens an entry, and the line before it, still held in previous, is its
    // heading. Lines indented by two blanks are added to the latest entry; other lines are merely
    // remembered as a possible next heading.
    if (line.rfind(": ", 0) == 0) {
      entries.push_back({previous, line.substr(2)});
    } else if (line.rfind("  ", 0) == 0 && !entries.empty()) {
      entries.back().second += " " + line;
    }
    previous = line;
  }
  // The loop below pairs entries[i] with list[i], so a different count has to stop the test before
  // anything is indexed.
  ASSERT_EQ(entries.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PyrdenoiseOption& option = list[i];
    const Parameter& p = *option.parameter;
    SCOPED_TRACE(option.spellings.back());
    // These two end the parse with an outcome of their own, so they are tried without file names.
    const bool ends = std::string(p.name) == "help" || std::string(p.name) == "version";
    for (const std::string& spelling : option.spellings) {
      std::vector<std::vector<std::string>> forms;
      if (option.value.empty()) {
        forms.push_back({spelling});
      } else {
        forms.push_back({spelling, taken_value(p)});
        // The '=' form exists for long spellings; after a single letter the value is attached
        // directly or follows as the next word.
        if (spelling.rfind("--", 0) == 0) forms.push_back({spelling + "=" + taken_value(p)});
      }
      // Copied on purpose, since the names needed for a complete command line are appended.
      // Estimating needs one input; the others get an output folder and one input, which avoids a
      // separate output name.
      for (std::vector<std::string> args : forms) {
        if (std::string(p.name) == "estimate-only") args.push_back("a");
        else if (!ends) args.insert(args.end(), {"-o", "d", "a"});
        PyrdenoiseOptions o;
        std::string error;
        EXPECT_EQ(parse(args, &o, &error),
                  std::string(p.name) == "help" ? PARSE_HELP : std::string(p.name) == "version" ? PARSE_VERSION : PARSE_RUN)
            << ::testing::PrintToString(args) << ": " << error;
      }
    }
    for (const std::string& value : refused_values(p)) {
      PyrdenoiseOptions o;
      std::string error;
      EXPECT_EQ(parse({option.spellings.back(), value, "a", "b"}, &o, &error), PARSE_ERROR) << value;
      // The expected text is built from the same row, so this checks that the parser reports
      // through refusal() with the long option name and the quoted value.
      EXPECT_EQ(error, refusal(p, p.option, "'" + value + "'"));
    }
    // Rebuilds the left column of --help. A row with letter s, option sigma and value N would give
    // "-s, --sigma N"; without a letter the text starts at the two dashes.
    std::string left = p.letter ? std::string("-") + p.letter + ", " : "";
    left += "--" + std::string(p.option) + (option.value.empty() ? "" : " " + option.value);
    EXPECT_NE(help.find(left + " " + one_line(option.text)), std::string::npos) << left;

    std::string heading;
    // The manual's heading puts each spelling in back quotes, separated by commas, with the value
    // name after them outside the quotes.
    for (const std::string& spelling : option.spellings) heading += (heading.empty() ? "`" : ", `") + spelling + "`";
    if (!option.value.empty()) heading += " " + option.value;
    EXPECT_EQ(entries[i].first, heading);
    const std::string entry = one_line(entries[i].second);
    const std::string range = range_text(p);
    if (p.type == ParameterType::choice) {
      const std::vector<std::string> taken = taken_choices(option);
      EXPECT_FALSE(taken.empty());
      // Only the opening back quote is part of the search, so a name that continues with figures,
      // such as `gaussian[:SIGMA]`, is found too.
      for (const std::string& name : taken) EXPECT_NE(entry.find("`" + name), std::string::npos) << name;
    } else if (!range.empty()) {
      EXPECT_NE(entry.find(range), std::string::npos) << range << " in: " << entry;
    }
  }
  // --noise's figures are the a and b rows.
  const std::string noise = one_line(entries[1].second);
  // The entry was taken by position, which relies on --noise being the second option of the list.
  for (const char* figure : {"a", "b"})
    EXPECT_NE(noise.find(range_text(parameter(figure))), std::string::npos) << figure;
}

// The README's table of pyrdenoise's options names every spelling, and only those.
TEST(PyrdenoiseOptions, TheReadmeTableNamesEveryOption) {
  const std::string part = section(read_text(std::string(PYRCLEAN_TEST_DIR) + "/../README.md"), "pyrdenoise");
  std::set<std::string> listed, spellings;
  // If the table's header line is missing, find returns npos and substr throws, which fails the
  // test instead of comparing against an empty table.
  std::istringstream lines(part.substr(part.find("| option | meaning |")));
  std::string line;
  std::getline(lines, line);
  // The table ends at the first line that does not start with '|'. The separator row under the
  // header also passes through the loop, but it holds no back-quoted name and adds nothing.
  while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
    // Takes the text between the first two bars, so options mentioned in the meaning column are
    // not counted as listed.
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    // The name must directly follow a back quote and stops at the first character that is neither
    // a lowercase letter nor a dash. From `--sigma N` the group captures --sigma, without the
    // quote or the value.
    const std::regex spelling("`(-{1,2}[a-z][a-z-]*)");
    for (std::sregex_iterator m(cell.begin(), cell.end(), spelling), end; m != end; ++m) listed.insert((*m)[1]);
  }
  for (const PyrdenoiseOption& option : pyrdenoise_option_list())
    spellings.insert(option.spellings.begin(), option.spellings.end());
  EXPECT_EQ(listed, spellings);
}

}  // namespace
