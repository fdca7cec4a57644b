// The parameter table: each row that is a Settings field has Settings' default as its own, and
// sets and reads the field through the row, taking what its range (or its default) allows and
// refusing the rest with the row's refusal.
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "denoise/parameters.h"

using namespace pyrclean;

namespace {

TEST(Parameters, SettingsFieldsGoThroughTheirRows) {
  int fields = 0;
  for (const Parameter& p : run_parameters()) {
    if (!(p.number_field || p.whole_field || p.flag_field || p.choice_field || p.size_field)) continue;
    SCOPED_TRACE(p.name);
    ++fields;
    Settings settings;
    // Settings' own defaults are the ones the row shows (--help, the Python signature).
    const std::string shown_default = p.choice_field ? "\"" + std::string(p.default_text) + "\""
                                      : p.flag_field ? (p.default_value != 0.0 ? "true" : "false")
                                                     : number_shown(p.default_value);
    EXPECT_EQ(parameter_json(settings, p), shown_default);
    if (p.choice_field) {
      for (const std::string& name : p.choices()) {
        set_parameter(settings, p, name);
        EXPECT_EQ(parameter_json(settings, p), "\"" + name + "\"");
      }
      try {
        set_parameter(settings, p, std::string("no such"));
        ADD_FAILURE() << "taken";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), refusal(p, p.name, "'no such'", true));
      }
      continue;
    }
    if (p.flag_field) {
      set_parameter(settings, p, 0.0);
      EXPECT_EQ(parameter_json(settings, p), "false");
      set_parameter(settings, p, 1.0);
      EXPECT_EQ(parameter_json(settings, p), "true");
      EXPECT_THROW(set_parameter(settings, p, 0.5), std::invalid_argument);
      continue;
    }
    set_parameter(settings, p, p.default_value);  // taken even outside the range (threads 0)
    EXPECT_EQ(parameter_json(settings, p), number_shown(p.default_value));
    set_parameter(settings, p, p.min == 0.0 && p.min_excluded ? p.max : p.min);
    EXPECT_EQ(parameter_json(settings, p), number_shown(p.min == 0.0 && p.min_excluded ? p.max : p.min));
    const double beyond = p.type == ParameterType::size ? p.min / 2 : p.max * 2;
    try {
      set_parameter(settings, p, beyond);
      ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), refusal(p, p.name, number_shown(beyond), true));
    }
  }
  EXPECT_GE(fields, 6);  // method, strength, chroma, clip_correction, threads, memory
}

// The range texts read as the messages say them, and in_range agrees with them at the bounds.
TEST(Parameters, RangesAndTheirTexts) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {{"sigma", "above 0 and at most 1000000"}, {"strength", "above 0 and at most 100"},
               {"threads", "from 1 to 4096"},            {"max_memory", "at least 1M"},
               {"a", "from 1e-6 to 1000000"},            {"b", "from 0 to 1e12"},
               {"method", "best, fast, posterior or map"},     {"data_range", "above 0"}};
  for (const auto& c : cases) EXPECT_EQ(range_text(parameter(c.name)), c.text) << c.name;
  EXPECT_EQ(refusal(parameter("threads"), "threads", "5000", true),
            "threads must be a whole number from 1 to 4096 or 0 (the OpenMP runtime's default), not 5000");
  const Parameter& sigma = parameter("sigma");
  EXPECT_FALSE(in_range(sigma, 0.0));
  EXPECT_TRUE(in_range(sigma, sigma.max));
  EXPECT_FALSE(in_range(sigma, std::nextafter(sigma.max, 2 * sigma.max)));
  EXPECT_FALSE(in_range(parameter("threads"), 1.5));
  EXPECT_FALSE(in_range(parameter("data_range"), INFINITY));
  EXPECT_EQ(find_parameter("no such"), nullptr);
}

}  // namespace
