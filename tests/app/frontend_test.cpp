// The programs' shared argument helpers.
#include "app/frontend.h"

#include <cstdint>

#include <gtest/gtest.h>


namespace {

// Runs parse_seed over a table of texts: 4294967295 (2^32 - 1) is the largest accepted, while one
// more, a sign, a space or leading zeros are refused.
TEST(Frontend, SeedParsing) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t seed;
  } cases[] = {{"0", true, 0},           {"1", true, 1},       {"4294967295", true, 4294967295u},
               {"0004294967295", false, 0}, {"4294967296", false, 0}, {"", false, 0},
               {"-1", false, 0},         {"+1", false, 0},     {" 1", false, 0},
               {"1 ", false, 0},         {"1.0", false, 0},    {"abc", false, 0},
               {"99999999999", false, 0}};
  for (const auto& c : cases) {
    // No accepted row expects 12345, so success reported without storing the seed fails below.
    std::uint32_t seed = 12345;
    EXPECT_EQ(parse_seed(c.text, &seed), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(seed, c.seed);
    }
  }
}

}  // namespace
