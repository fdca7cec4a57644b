// pyrdenoise's memory figures under a hostile run: images whose decode or noise estimate would
// not fit, --max-memory below what a run needs, address-space limits. A run that does not fit is
// refused from the header, before anything large is allocated, with the figure it needs and the
// limit that refused it; -v's figure bounds the peak resident size of every phase of a run
// (decode, noise estimate, clipping pass, tiles, output), measured on the child.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/image_file.h"
#include "tests/app/hostile.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

using testing_support::quote;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Runs a command and prints the peak resident size of its children in kB on the last line:
// python3 peak.py COMMAND...
const char kPeak[] = R"(import resource, subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
)";

// Sets a JPEG's declared size (its first start-of-frame marker) to W x H: python3 size.py NAME W H.
const char kJpegSize[] = R"(import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"\xff\xc0")
data[at + 5:at + 9] = int(sys.argv[3]).to_bytes(2, "big") + int(sys.argv[2]).to_bytes(2, "big")
open(sys.argv[1], "wb").write(data)
)";

// A test image of nx x ny x nc 8-bit samples with noise of deviation 12, in the format the name
// gives.
void write_noisy(const std::string& name, std::size_t nx, std::size_t ny, std::size_t nc) {
  DecodedImage image;
  image.info.width = nx;
  image.info.height = ny;
  image.info.channels = nc;
  image.info.channel_names = nc == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
  image.samples = testing_support::test_image(nx, ny, nc);
  unsigned state = 1;
  for (float& v : image.samples) {
    state = state * 1664525u + 1013904223u;  // a uniform deviate of deviation 12
    v = std::min(255.0f, std::max(0.0f, v + (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 41.6f));
  }
  write_image_file(name, image, WriteSettings());
}

TEST(HostileMemory, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string D = quote(PYRDENOISE_EXE);
  ScratchDir fixtures;
  testing_support::write_file(fixtures.file("size.py"), kJpegSize);
  const std::string photo = quote(fixtures.file("photo.jpg")), wide = quote(fixtures.file("wide.png"));
  write_noisy(fixtures.file("photo.jpg"), 1600, 1200, 3);
  write_noisy(fixtures.file("wide.png"), 4000, 3000, 1);
  const std::string giant =
      D + " -s 5 -q in.png tiny.jpg && python3 " + quote(fixtures.file("size.py")) + " tiny.jpg 30000 30000 && ";
  const std::string maxMemory = "is too large for the --max-memory limit: denoising it needs about ";
  const std::string memoryLeft = "is too large for the memory left: denoising it needs about ";
  hostile::run_cases({
      // 6: the noise estimate of a 30000 x 30000 JPEG (a 40 x 36 one with its size patched) is
      // counted from the header, whether or not the reader refuses the missing data first
      {"6 a JPEG declaring 30000 x 30000, noise estimated",
       giant + D + " -m 2G tiny.jpg out.png 2>err; s=$?; grep -q -e 'needs about 2[0-9][0-9][0-9][0-9] MB, the limit is 2147 MB' "
               "-e 'truncated' -e 'damaged' err && echo refused-before-decoding; rm err tiny.jpg; exit $s",
       1, "refused-before-decoding", "out.png", nullptr},
      {"6 a 2-megapixel JPEG whose estimate does not fit in 230M", D + " -m 230M " + photo + " out.png", 1,
       maxMemory, "out.png", nullptr},
      {"6 its noise measured only", D + " --estimate-only -m 200M " + photo, 1,
       "is too large for the --max-memory limit: measuring its noise needs about ", nullptr, nullptr},
      // 8: no tile fits: refused before the output is opened (no blank rows written first), so
      // also before a missing output folder is noticed
      {"8 -m 250M on a 12-megapixel PNG, streamed", D + " -m 250M -s 20 " + wide + " missing/out.png", 1, maxMemory,
       nullptr, nullptr},
      {"8 -m 300M, noise estimated", D + " -m 300M " + wide + " missing/out.png", 1, maxMemory, nullptr, nullptr},
      {"8 -m 300M, map on the whole image", D + " -m 300M -e map -s 20 " + wide + " out.png", 1, maxMemory,
       "out.png", nullptr},
      // 16: -m's refusal names -m; the need does not depend on what is left
      {"16 -m 1M", D + " -m 1M -s 5 in.png out.png", 1, " MB, the limit is 1 MB\n", "out.png", nullptr},
#if !defined(__SANITIZE_ADDRESS__)  // no address-space limit under AddressSanitizer
      {"6 the 30000 x 30000 JPEG under a 4 GB address-space limit",
       giant + "(ulimit -v 4000000; exec " + D + " tiny.jpg out.png) 2>err; s=$?; grep -q -e '" + memoryLeft +
           "' -e 'truncated' -e 'damaged' err && echo refused-before-decoding; rm err tiny.jpg; exit $s",
       1, "refused-before-decoding", "out.png", nullptr},
      // 64 MB stacks: the 17 of -j 8 are counted in its need at any limit (1.1 and 1.3 GB of
      // address space: refused), the 5 of -j 2 in its smaller one (the run fits in 1.3 GB)
      {"16 the thread stacks are part of the need, whatever the limit",
       "ulimit -s 65536; need() { (ulimit -v $1; exec " + D + " -v -j $2 -s 5 in.png out.png) 2>&1 | "
           "grep -o -e 'needs about [0-9]*' -e 'about [0-9]* MB in all' | grep -o '[0-9][0-9]*' | head -1; }; "
           "a=$(need 1100000 8); b=$(need 1300000 8); c=$(need 1300000 2); "
           "[ -n \"$a\" ] && [ \"$a\" = \"$b\" ] && [ \"$c\" -lt \"$a\" ] && echo the-same-need-by-threads",
       0, "the-same-need-by-threads", "out.png", "\x89PNG"},
#endif
  });
}

struct Measured {
  int status = -1;
  long peak_kb = 0;       // of the child, from getrusage
  long figure_mb = -1;    // -v's "about N MB in all" or whole-image figure, -1: none
  std::string err;
};

// The tiles at once of -v's grid line ("pyrdenoise: 5 x 4 tiles of ..., 3 at once, ...").
long tiles_at_once(const std::string& err) {
  const std::size_t at = err.find(" at once");
  return at == std::string::npos ? -1 : std::stol(err.substr(err.rfind(' ', at - 1) + 1));
}

// Runs pyrdenoise with -v in dir and measures its peak resident size.
Measured measure(const ScratchDir& dir, const std::string& args) {
  const RunResult r = testing_support::run(
      dir.path(), "python3 peak.py " + quote(PYRDENOISE_EXE) + " -v " + args + " 2>err; cat err >&2");
  Measured m;
  m.err = r.err;
  std::sscanf(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).c_str(), "%d %ld", &m.status, &m.peak_kb);
  const std::size_t at = r.err.find(" MB in all");
  const std::size_t whole = r.err.find("the whole image at once: about ");
  if (at != std::string::npos)
    m.figure_mb = std::stol(r.err.substr(r.err.rfind(' ', at - 1) + 1));
  else if (whole != std::string::npos)
    m.figure_mb = std::stol(r.err.substr(whole + 31));
  return m;
}

// -v's figure holds as a bound of the peak resident size over the whole run, and --max-memory
// keeps the run under it or refuses before any work. Peak resident sizes of the children
// (getrusage); AddressSanitizer's shadow memory is not the program's.
TEST(HostileMemory, TheVerboseFigureBoundsThePeakOfTheWholeRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the program's";
#endif
  ScratchDir dir;
  testing_support::write_file(dir.file("peak.py"), kPeak);
  write_noisy(dir.file("colour.png"), 1600, 1200, 3);
  write_noisy(dir.file("grey.jpg"), 2000, 1500, 1);
  write_noisy(dir.file("colour.webp"), 1600, 1200, 3);
  const std::string runs[] = {
      "-j 2 colour.png out.png",              // decoded whole, noise estimated
      "-j 2 -s 12 colour.png out.png",        // streamed, the first pass's strips kept
      "-s 12 --no-clip-correction colour.png out.exr",
      "-j 2 grey.jpg out.png",                // a JPEG's decode and estimate
      "grey.jpg out.tif",
      "-j 2 colour.webp out.webp",
      "-j 2 -e map -s 12 grey.jpg out.png",  // the whole image at once
  };
  for (const std::string& args : runs) {
    const Measured m = measure(dir, args);
    ASSERT_EQ(m.status, 0) << args << "\n" << m.err;
    ASSERT_GT(m.figure_mb, 0) << args << "\n" << m.err;
    EXPECT_LE(m.peak_kb * 1024, m.figure_mb * 1000000) << args << ": peak " << m.peak_kb << " kB\n" << m.err;
  }
  // -m between one tile's run (the figure of a refusal) and all tiles': fewer tiles at once,
  // and the peak under it
  const Measured all = measure(dir, "-s 12 colour.png out.png");
  const Measured one = measure(dir, "-m 1M -s 12 colour.png out.png");
  const std::size_t needs = one.err.find("needs about ");
  ASSERT_NE(needs, std::string::npos) << one.err;
  const long one_mb = std::stol(one.err.substr(needs + 12));
  ASSERT_LT(one_mb, all.figure_mb) << one.err << all.err;
  const long limit_mb = (one_mb + all.figure_mb) / 2;
  const Measured cut = measure(dir, "-m " + std::to_string(limit_mb * 1000000 / 1048576) + "M -s 12 colour.png out.png");
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_LT(tiles_at_once(cut.err), tiles_at_once(all.err)) << cut.err << all.err;
  EXPECT_LE(cut.peak_kb * 1024, limit_mb * 1000000) << cut.err;
  // below one tile's run: refused from the header, before the image is decoded; its peak is
  // that of a tiny image's refusal and the file's bytes that the reader checks first
  write_noisy(dir.file("wide.png"), 4000, 3000, 1);
  const Measured tiny = measure(dir, "-m 1M -s 5 colour.webp out2.png");
  const Measured refused = measure(dir, "-m " + std::to_string(one_mb / 2) + "M wide.png out2.png");
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("is too large for the --max-memory limit"), std::string::npos) << refused.err;
  const long file_kb = static_cast<long>(testing_support::read_file(dir.file("wide.png")).size() / 1024);
  EXPECT_LT(refused.peak_kb, tiny.peak_kb + file_kb + 20000) << refused.err << tiny.err;
  EXPECT_FALSE(testing_support::file_exists(dir.file("out2.png")));
}

}  // namespace
