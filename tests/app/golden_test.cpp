// The program's outputs against the kept reference outputs (tests/golden/, made by
// tests/golden/update). FFTW picks its vector kernels by processor, so a float may differ in its
// last bits between machines: at most one grey level of difference on at most 0.1 % of the
// samples is accepted, and the count is printed. On the machine that made the files it is 0.
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

using testing_support::Image;
using testing_support::read_png;

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, OutputsMatchTheReference) {
  const std::string name = GetParam();
  testing_support::ScratchDir dir;
  const std::string input = testing_support::quote(std::string(PYRCLEAN_DATA_DIR) + "/" + name + ".png");
  const testing_support::RunResult r = testing_support::run(
      dir.path(), testing_support::quote(PYRCLEAN_EXE) + " " + input + " 25 denoised.png noisy.png difference.png 0",
      "PYRCLEAN_SEED=1 ");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* kind : {"noisy", "denoised", "difference"}) {
    const Image got = read_png(dir.file(std::string(kind) + ".png"));
    const Image want = read_png(std::string(PYRCLEAN_TEST_DIR) + "/golden/" + name + "-" + kind + ".png");
    ASSERT_FALSE(want.samples.empty()) << "missing golden file for " << name << " " << kind;
    ASSERT_EQ(got.nx, want.nx);
    ASSERT_EQ(got.ny, want.ny);
    ASSERT_EQ(got.nc, want.nc);
    std::size_t differing = 0;
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.samples.size(); ++i) {
      const float d = std::fabs(got.samples[i] - want.samples[i]);
      if (d > 0.0f) ++differing;
      worst = std::max(worst, d);
    }
    std::printf("%s %s: %zu of %zu samples differ from the reference\n", name.c_str(), kind, differing,
                want.samples.size());
    EXPECT_LE(worst, 1.0f) << name << " " << kind;
    EXPECT_LE(static_cast<double>(differing), 0.001 * want.samples.size()) << name << " " << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(BundledImages, Golden, ::testing::Values("camera", "chelsea"));

}  // namespace
