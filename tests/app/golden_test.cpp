// The programs' outputs against the kept reference outputs (tests/golden/, made by
// tests/golden/update): pyrclean's three images, and pyrdenoise's methods on the noisy images
// with the noise deviation given and estimated. FFTW picks its vector kernels by
// processor, so a float may differ in its last bits between machines: at most one grey level of
// difference on at most 0.1 % of the samples is accepted, and the count is printed. On the
// machine that made the files it is 0, at any thread count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

using testing_support::Image;
using testing_support::quote;
using testing_support::read_png;

std::string golden(const std::string& name) {
  return std::string(PYRCLEAN_TEST_DIR) + "/golden/" + name;
}

// The PNG at `path` against the golden file `name`, within the tolerance above.
void expect_matches_golden(const std::string& path, const std::string& name) {
  const Image got = read_png(path);
  const Image want = read_png(golden(name));
  ASSERT_FALSE(want.samples.empty()) << "missing golden file " << name;
  ASSERT_EQ(got.nx, want.nx) << name;
  ASSERT_EQ(got.ny, want.ny) << name;
  ASSERT_EQ(got.nc, want.nc) << name;
  std::size_t differing = 0;
  float worst = 0.0f;
  for (std::size_t i = 0; i < want.samples.size(); ++i) {
    const float d = std::fabs(got.samples[i] - want.samples[i]);
    if (d > 0.0f) ++differing;
    worst = std::max(worst, d);
  }
  std::printf("%s: %zu of %zu samples differ from the reference\n", name.c_str(), differing,
              want.samples.size());
  EXPECT_LE(worst, 1.0f) << name;
  EXPECT_LE(static_cast<double>(differing), 0.001 * want.samples.size()) << name;
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, OutputsMatchTheReference) {
  const std::string name = GetParam();
  testing_support::ScratchDir dir;
  const std::string input = quote(std::string(PYRCLEAN_DATA_DIR) + "/" + name + ".png");
  const testing_support::RunResult r = testing_support::run(
      dir.path(), quote(PYRCLEAN_EXE) + " " + input + " 25 denoised.png noisy.png difference.png 0",
      "PYRCLEAN_SEED=1 ");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* kind : {"noisy", "denoised", "difference"}) {
    expect_matches_golden(dir.file(std::string(kind) + ".png"), name + "-" + kind + ".png");
  }
}

INSTANTIATE_TEST_SUITE_P(BundledImages, Golden, ::testing::Values("camera", "chelsea"));

// pyrdenoise's methods on pyrclean's noisy image of each bundled picture (sigma 25, seed 1),
// grey and colour, the sigma given and estimated: fast (tiled: camera 2 x 2 tiles, chelsea and
// coins 2 x 1) on all three, the default best on the two smaller ones (chelsea's estimate gives
// each colour channel a level of its own: best's pyramid estimate takes them).
struct GoldenRun {
  const char* image;
  const char* method;
  const char* options;
  const char* suffix;
};

class GoldenMethod : public ::testing::TestWithParam<GoldenRun> {};

TEST_P(GoldenMethod, MatchesTheReference) {
  const GoldenRun& run = GetParam();
  testing_support::ScratchDir dir;
  const std::string input = quote(golden(std::string(run.image) + "-noisy.png"));
  const testing_support::RunResult r = testing_support::run(
      dir.path(), quote(PYRDENOISE_EXE) + " -q -e " + run.method + " " + run.options + " " + input + " out.png");
  ASSERT_EQ(r.status, 0) << run.options << r.out << r.err;
  expect_matches_golden(dir.file("out.png"),
                        std::string(run.image) + "-" + run.method + "-" + run.suffix + ".png");
}

INSTANTIATE_TEST_SUITE_P(NoisyBundledImages, GoldenMethod,
                         ::testing::Values(GoldenRun{"camera", "fast", "-s 25", "sigma25"},
                                           GoldenRun{"camera", "fast", "", "estimated"},
                                           GoldenRun{"chelsea", "fast", "-s 25", "sigma25"},
                                           GoldenRun{"chelsea", "fast", "", "estimated"},
                                           GoldenRun{"coins", "fast", "-s 25", "sigma25"},
                                           GoldenRun{"coins", "fast", "", "estimated"},
                                           GoldenRun{"chelsea", "best", "-s 25", "sigma25"},
                                           GoldenRun{"chelsea", "best", "", "estimated"},
                                           GoldenRun{"coins", "best", "-s 25", "sigma25"},
                                           GoldenRun{"coins", "best", "", "estimated"}),
                         [](const ::testing::TestParamInfo<GoldenRun>& info) {
                           return std::string(info.param.image) + "_" + info.param.method + "_" + info.param.suffix;
                         });

}  // namespace
