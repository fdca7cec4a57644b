// The programs' outputs under a hostile run: a file-size limit, metadata larger than an output
// can hold, XMP packets, leftovers of a killed run. Every case ends with its message and exit
// status; the input is never touched and no hidden file is left behind.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using testing_support::quote;
using testing_support::ScratchDir;

TEST(HostileOutput, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string D = quote(PYRDENOISE_EXE);
  ScratchDir fixtures;
  // 256 x 256 of texture: its TIFF is well beyond a 20 kB file-size limit.
  const std::string large = quote(fixtures.file("large.png"));
  testing_support::write_png(fixtures.file("large.png"), testing_support::test_image(256, 256, 1),
                             256, 256, 1);
  hostile::run_cases({
      // the reason only: "the disk may be full" belongs to ENOSPC and EDQUOT
      {"17 file-size limit, PNG", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.png)", 1,
       "pyrdenoise: cannot write 'o.png': File too large\n", "o.png", nullptr},
      // libtiff missed the failed writes of its scratch file: exit 0 with a cut file, or abort
      {"17 file-size limit, TIFF", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.tif)", 1,
       "pyrdenoise: cannot write 'o.tif': File too large\n", "o.tif", nullptr},
      {"17 a full device keeps its advice", D + " -s 5 in.png - > /dev/full", 1,
       "No space left on device; the disk may be full\n", nullptr, nullptr},
  });
}

}  // namespace
