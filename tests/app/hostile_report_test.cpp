// pyrdenoise and its reports under a hostile run: finite samples the arithmetic cannot hold.
// Every case ends with its message and exit status; the input is never touched and no hidden
// file is left behind.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using testing_support::quote;
using testing_support::ScratchDir;

// Writes a 40 x 36 grey float32 TIFF (one strip, little-endian) of samples 0.5 with a 10 x 10
// block of the value given: python3 float_tiff.py NAME VALUE.
const char kFloatTiff[] = R"(import struct, sys
w, h = 40, 36
pixels = [float(sys.argv[2]) if 10 <= x < 20 and 10 <= y < 20 else 0.5 for y in range(h) for x in range(w)]
data = struct.pack("<%df" % len(pixels), *pixels)
tags = [(256, 3, w), (257, 3, h), (258, 3, 32), (259, 3, 1), (262, 3, 1), (273, 4, 8),
        (277, 3, 1), (278, 3, h), (279, 4, len(data)), (284, 3, 1), (339, 3, 3)]
ifd = struct.pack("<H", len(tags)) + b"".join(
    struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    for tag, kind, value in tags) + struct.pack("<I", 0)
with open(sys.argv[1], "wb") as out:
    out.write(b"II*\0" + struct.pack("<I", 8 + len(data)) + data + ifd)
)";

TEST(HostileReport, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string D = quote(PYRDENOISE_EXE);
  ScratchDir fixtures;
  testing_support::write_file(fixtures.file("float_tiff.py"), kFloatTiff);
  const std::string tiff = "python3 " + quote(fixtures.file("float_tiff.py"));
  const std::string huge = tiff + " huge.tif 1e20 && ";
  const std::string tooLarge =
      "pyrdenoise: 'huge.tif' holds samples too large for the denoiser's arithmetic (magnitudes "
      "beyond 1e+15 on the 0-255 scale, 3.92e+12 in a floating-point file); scale the image down "
      "before denoising\n";
  hostile::run_cases({
      // 1e20 in a float TIFF: exit 0 and 576 of 2000 samples NaN
      {"4 samples beyond the arithmetic's range, streamed", huge + D + " -s 5 huge.tif out.tif", 1,
       tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, estimated", huge + D + " huge.tif out.tif", 1,
       tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, whole image", huge + D + " -e map -s 5 huge.tif out.tif",
       1, tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, estimate only", huge + D + " --estimate-only huge.tif",
       1, "pyrdenoise: 'huge.tif': 'huge.tif' holds samples too large", nullptr, nullptr},
      // just inside the bound: denoised, and the result is finite (pyrdenoise takes it again)
      {"4 samples at the bound", tiff + " big.tif 3.9e12 && " + D + " -s 5 big.tif out.tif && " + D +
           " -s 5 out.tif again.tif && echo finite",
       0, "finite", "again.tif", "II*"},
  });
}

}  // namespace
