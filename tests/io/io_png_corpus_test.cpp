// Replays the fuzz target's seed corpus and its kept crash cases through the reader: every seed
// is a valid PNG and must decode; a crash case only has to come back without fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "io/io_png.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFuzzDir = fs::path(PYRCLEAN_TEST_DIR) / "io" / "fuzz";

TEST(IoPngCorpus, EverySeedDecodes) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kFuzzDir / "corpus")) {
    ++files;
    size_t nx = 0, ny = 0, nc = 0;
    float* data = io_png_read_f32(entry.path().c_str(), &nx, &ny, &nc);
    EXPECT_NE(data, nullptr) << entry.path();
    std::free(data);
  }
  EXPECT_GT(files, 0u);
}

TEST(IoPngCorpus, KeptCrashCasesComeBackWithoutFault) {
  const fs::path folder = kFuzzDir / "crashes";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no crash cases kept";
  for (const auto& entry : fs::directory_iterator(folder)) {
    size_t nx = 0, ny = 0, nc = 0;
    std::free(io_png_read_f32(entry.path().c_str(), &nx, &ny, &nc));
  }
}

}  // namespace
