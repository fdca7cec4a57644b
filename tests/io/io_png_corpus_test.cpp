// Replays the fuzz target's seed corpus and its kept crash cases through both readers (8 bits,
// and 16 bits kept): every seed is a valid PNG and must decode; a kept case must come back
// without fault and, since the first cases were chunks whose length fields claim gigabytes,
// without large memory use.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "io/io_png.h"

using namespace pyrclean;

namespace fs = std::filesystem;

namespace {

const fs::path kFuzzDir = fs::path(PYRCLEAN_TEST_DIR) / "io" / "fuzz";

TEST(IoPngCorpus, EverySeedDecodes) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kFuzzDir / "corpus")) {
    ++files;
    EXPECT_FALSE(io_png_read_f32(entry.path().c_str()).samples.empty()) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

TEST(IoPngCorpus, KeptCrashCasesComeBackWithoutFaultOrLargeMemory) {
  const fs::path folder = kFuzzDir / "crashes";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no crash cases kept";
  // Replayed in a child process so that its peak memory can be measured on its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      io_png_read_f32(entry.path().c_str());
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident memory in KiB";
}

}  // namespace
