// Tests of the PNG reader and writer on fixtures that libpng writes into a temporary folder.
#include "io/io_png.h"
#include "io/output_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <omp.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/io/png_fixture.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace fs = std::filesystem;

namespace {

// Reads with io_png_read_f32; ok is false when it gives no samples.
Image read_image(const std::string& path, bool* ok) {
  Image im = io_png_read_f32(path.c_str());
  *ok = !im.samples.empty();
  return im;
}

using testing_support::read_file;
using testing_support::write_file;

// Runs check in a forked child (for tests that rebind standard streams or set process limits);
// true if it returned true.
template <class Check>
bool in_child(Check check) {
  // Empties the stdio buffers before the fork. Otherwise a check that redirects standard output
  // and flushes it would also write text inherited from the parent.
  std::fflush(nullptr);
  const pid_t pid = fork();
  // _exit keeps the child from going on with the remaining tests and from running exit handlers.
  // It does not flush stdio either, so a check that needs its output in a file must flush it
  // itself. Only the returned bool reaches the parent; a failed EXPECT inside check would not
  // count.
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  // A failed fork, a child killed by a signal and a check that returned false all end up as false.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whole numbers 0 ... 255 that differ between channels, rows and columns.
std::vector<float> test_pattern(size_t nx, size_t ny, size_t nc) {
  std::vector<float> v(nx * ny * nc);
  // 37 is odd, so the values repeat only after 256 samples: 11, 48, 85 and so on. In a 5 x 3 image
  // the second channel starts at i = 15 with 566 % 256 = 54, so swapped planes or rows show up.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37 + 11) % 256);
  return v;
}

class IoPng : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.file(name); }

  // Bare names of everything in the scratch folder, so a leftover temporary file shows up as well
  // as an unwanted output.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_.path())) names.insert(e.path().filename().string());
    return names;
  }

  // Writes a small valid PNG with the test pattern and returns its path.
  std::string write_valid(const std::string& name, size_t nx = 5, size_t ny = 3, size_t nc = 3) {
    const std::string p = path(name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_EQ(io_png_write_f32(p.c_str(), test_pattern(nx, ny, nc).data(), nx, ny, nc), 0);
    return p;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  testing_support::ScratchDir scratch_;
};

// 2.5 must give 3, which rounding to even would miss. 0.49999997 must give 0: adding 0.5 to it in
// float rounds up to exactly 1, so the sum has to be taken in double. NaN counts as 0, and the
// infinities clamp like other values out of range.
TEST_F(IoPng, QuantisesByRoundingHalfUpInDoubleAndClamping) {
  const struct {
    float value;
    float stored;
  } cases[] = {{-3.2f, 0},      {0.49f, 0},         {0.5f, 1},      {2.5f, 3},
               {300.0f, 255},   {254.5f, 255},      {254.49f, 254}, {-0.5f, 0},
               {NAN, 0},        {INFINITY, 255},    {-INFINITY, 0}, {0.49999997f, 0},
               {127.0f, 127}};
  std::vector<float> values;
  for (const auto& c : cases) values.push_back(c.value);
  const std::string p = path("q.png");
  // One row of single-channel pixels, so sample i of the file belongs to case i.
  ASSERT_EQ(io_png_write_f32(p.c_str(), values.data(), values.size(), 1, 1), 0);
  bool ok = false;
  const Image im = read_image(p, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(im.samples.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(im.samples[i], cases[i].stored) << "value " << cases[i].value;
}

TEST_F(IoPng, RoundTripIsExactAndFilesAreAdam7EightBitOfTheRightColourType) {
  const int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  // The channel count alone selects the colour type: 1 grey, 2 grey with alpha, 3 RGB, 4 RGB with
  // alpha. The pattern holds whole numbers, so the samples must come back equal and not merely
  // close.
  for (size_t nc = 1; nc <= 4; ++nc) {
    SCOPED_TRACE(nc);
    const size_t nx = 7, ny = 5;
    const std::vector<float> pattern = test_pattern(nx, ny, nc);
    const std::string p = path("rt" + std::to_string(nc) + ".png");
    ASSERT_EQ(io_png_write_f32(p.c_str(), pattern.data(), nx, ny, nc), 0);
    PngHeader h;
    ASSERT_TRUE(png_fixture_header(p, &h));
    EXPECT_EQ(h.width, nx);
    EXPECT_EQ(h.height, ny);
    EXPECT_EQ(h.bit_depth, 8);
    EXPECT_EQ(h.interlace, PNG_INTERLACE_ADAM7);
    EXPECT_EQ(h.colour_type, colour_types[nc - 1]);
    bool ok = false;
    const Image im = read_image(p, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(im.nx, nx);
    EXPECT_EQ(im.ny, ny);
    EXPECT_EQ(im.nc, nc);
    EXPECT_EQ(im.samples, pattern);
  }
}

// Encoding apart gives the bytes the writer puts in the file, for every colour type and depth,
// also when several images are encoded at once; writing those bytes gives the same file.
TEST_F(IoPng, EncodedBytesAreTheWrittenFileAlsoWhenEncodedConcurrently) {
  for (int depth : {8, 16}) {
    for (size_t nc = 1; nc <= 4; ++nc) {
      SCOPED_TRACE(testing::Message() << depth << "-bit, " << nc << " channels");
      const std::vector<float> pattern = test_pattern(9, 6, nc);
      const std::string written = path("w.png");
      ASSERT_EQ(depth == 8 ? io_png_write_f32(written.c_str(), pattern.data(), 9, 6, nc)
                           : testing_support::write_png_depth(written, pattern.data(), 9, 6, nc, 16),
                0);
      // Both vectors have their final size before a thread starts, and thread k touches only
      // element k. That is why no lock is needed; growing them inside the threads would move
      // elements under the others.
      std::vector<std::vector<unsigned char>> encoded(4);
      std::vector<int> status(encoded.size());
      std::vector<std::thread> encoders;
      for (size_t k = 0; k < encoded.size(); ++k)
        encoders.emplace_back([&, k] {
          status[k] = io_png_encode_f32_depth(pattern.data(), 9, 6, nc, depth, &encoded[k]);
        });
      // Results may be read only once every thread has ended.
      for (std::thread& t : encoders) t.join();
      const std::string file = read_file(written);
      for (size_t k = 0; k < encoded.size(); ++k) {
        ASSERT_EQ(status[k], 0);
        EXPECT_EQ(std::string(encoded[k].begin(), encoded[k].end()), file);
      }
      const std::string copy = path("copy.png");
      ASSERT_EQ(io_write_file(copy.c_str(), encoded[0].data(), encoded[0].size()), 0);
      EXPECT_EQ(read_file(copy), file);
    }
  }
}

// An output written in full but not committed leaves nothing, also in the folder listing while
// it is open; one that cannot be opened is refused at once with the system's reason.
TEST_F(IoPng, OutputsThatAreNotCommittedOrRefusedLeaveNothing) {
  {
    // Finished but never committed: when the block ends, the destructor has to discard what was
    // written.
    OutputFile given_up;
    ASSERT_TRUE(given_up.open(path("given-up.png").c_str()));
    ASSERT_TRUE(given_up.write("abc", 3));
    ASSERT_TRUE(given_up.finish());
  }
  EXPECT_TRUE(entries().empty());
  OutputFile refused;
  EXPECT_FALSE(refused.open(path("missing/x.png").c_str()));
  // errno is checked before the folder is listed, since later system calls may overwrite it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(entries().empty());
}

// libpng's default limit of a million samples a side does not apply: a 1000001 x 1 image is
// written and read back, and a limit on the sample count is reported as too large.
TEST_F(IoPng, SidesBeyondAMillionAreWrittenAndRead) {
  // One sample more than the limit of 1000000 passed further down, so the same file serves both
  // the accepted and the refused read.
  std::vector<float> row(1000001);
  for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<float>(x % 256);
  const std::string p = path("wide.png");
  ASSERT_EQ(io_png_write_f32(p.c_str(), row.data(), row.size(), 1, 1), 0);
  const Image back = io_png_read_f32(p.c_str());
  ASSERT_FALSE(back.samples.empty()) << io_png_read_failure();
  EXPECT_EQ(back.nx, row.size());
  EXPECT_EQ(back.samples, row);
  const Image refused = io_png_read_f32(p.c_str(), 1000000);
  EXPECT_TRUE(refused.samples.empty());
  EXPECT_STREQ(io_png_read_failure(), "Too large");
  // A refused image still reports its size, so a caller can say how large it was.
  EXPECT_EQ(refused.nx, row.size());
}

TEST_F(IoPng, RefusesBadWriteArgumentsWithoutCreatingAFile) {
  const float one[4] = {1, 2, 3, 4};
  const std::string p = path("out.png");
  // Each row spoils one argument. The sides of 2^31 are one above the largest a PNG header may
  // state, 2^31 - 1; with only four floats behind the pointer, they must be refused before any
  // sample is read.
  const struct {
    const char* name;
    const float* data;
    size_t nx, ny, nc;
  } cases[] = {
      {nullptr, one, 1, 1, 1},  {p.c_str(), nullptr, 1, 1, 1},       {p.c_str(), one, 0, 1, 1},
      {p.c_str(), one, 1, 0, 1}, {p.c_str(), one, 1, 1, 0},           {p.c_str(), one, 1, 1, 5},
      {p.c_str(), one, size_t{1} << 31, 1, 1}, {p.c_str(), one, 1, size_t{1} << 31, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_png_write_f32(c.name, c.data, c.nx, c.ny, c.nc), -1)
        << c.nx << "x" << c.ny << "x" << c.nc;
    std::vector<unsigned char> png;
    // The row without a name is skipped here because its other arguments are valid and the encoder
    // takes no name.
    if (c.name) {
      EXPECT_EQ(io_png_encode_f32_depth(c.data, c.nx, c.ny, c.nc, 8, &png), -1)
          << c.nx << "x" << c.ny << "x" << c.nc;
    }
    EXPECT_TRUE(entries().empty());
  }
}

// Every colour type and bit depth, with and without tRNS, interlaced or not: the planar samples
// must be the stored samples with 16 bits cut to the high byte, low-bit grey scaled to 0-255,
// palette indices replaced by their RGB entry, and transparency never turned into a channel.
TEST_F(IoPng, ReadsEveryKindOfPngAsEightBitPlanarSamples) {
  const struct {
    const char* name;
    int colour_type;
    int depth;
    bool trns;
    size_t nc;
  } cases[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, 1},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, 1},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, 1},
      {"grey4 tRNS", PNG_COLOR_TYPE_GRAY, 4, true, 1},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, 1},
      {"grey8 tRNS", PNG_COLOR_TYPE_GRAY, 8, true, 1},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, 1},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 2},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, 2},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 3},
      {"rgb8 tRNS", PNG_COLOR_TYPE_RGB, 8, true, 3},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, 3},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 4},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 4},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, 3},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, 3},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, 3},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, 3},
      {"palette2 tRNS", PNG_COLOR_TYPE_PALETTE, 2, true, 3},
      {"palette8 tRNS", PNG_COLOR_TYPE_PALETTE, 8, true, 3},
  };
  // Small, uneven sides reach the awkward cases: five pixels of 1, 2 or 4 bits do not fill whole
  // bytes, and with three rows the third Adam7 pass, which starts at row 4, is empty.
  const size_t nx = 5, ny = 3;
  for (const auto& c : cases) {
    for (const bool interlaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? " interlaced" : ""));
      PngFixture f;
      f.colour_type = c.colour_type;
      f.bit_depth = c.depth;
      f.interlaced = interlaced;
      f.width = nx;
      f.height = ny;
      const bool palette = c.colour_type == PNG_COLOR_TYPE_PALETTE;
      // The number of distinct stored values. An 8-bit palette gets 200 entries rather than 256,
      // and the modulo below keeps every index inside it.
      const size_t levels = palette && c.depth == 8 ? 200 : size_t{1} << c.depth;
      // The three components follow different formulas, so mixed-up channels are noticed: entry 1
      // is (3, 254, 7), and entry 100 is (44, 155, 188) after wrapping to a byte.
      for (size_t i = 0; i < levels && palette; ++i)
        f.palette.push_back({static_cast<png_byte>(i * 3), static_cast<png_byte>(255 - i),
                             static_cast<png_byte>(i * 7 % 256)});
      // Stored channels differ from those read for a palette: one index per pixel in the file,
      // three samples in the result.
      const size_t stored_nc = png_fixture_channels(c.colour_type);
      // At 16 bits the low byte varies too, so cutting it off is really exercised: sample 0 is
      // 0x12AB and must read as 18, sample 1 is 12698 and must read as 49.
      for (size_t i = 0; i < nx * ny * stored_nc; ++i)
        f.samples.push_back(static_cast<uint16_t>(c.depth == 16 ? (i * 7919 + 0x12AB) % 65536
                                                                : (i * 37 + 11) % levels));
      // Every palette entry becomes fully transparent, yet the colours must come back unchanged
      // and without a fourth channel.
      if (c.trns && palette) f.trns_alpha.assign(f.palette.size(), 0);
      if (c.trns && !palette) {
        f.has_trns_colour = true;
        // For grey images the transparent level is that of the first pixel, so at least one pixel
        // matches it and must still read as plain grey.
        f.trns_colour.gray = f.samples[0];
        f.trns_colour.red = f.samples[0];
      }
      const std::string p = path("in.png");
      ASSERT_TRUE(png_fixture_write(p, f));

      // Stored samples are interleaved, the expected ones planar: channel ch of pixel px moves
      // from px * stored_nc + ch to ch * nx * ny + px.
      std::vector<float> expected(nx * ny * c.nc);
      for (size_t ch = 0; ch < c.nc; ++ch)
        for (size_t px = 0; px < nx * ny; ++px) {
          float& e = expected[ch * nx * ny + px];
          if (palette) {
            const png_color& entry = f.palette[f.samples[px]];
            e = ch == 0 ? entry.red : ch == 1 ? entry.green : entry.blue;
            continue;
          }
          const unsigned v = f.samples[px * stored_nc + ch];
          // The division is exact, as 255 is a multiple of 1, 3 and 15: a 4-bit 11 becomes 11 *
          // 255 / 15 = 187. Sixteen bits are cut, not rounded.
          e = static_cast<float>(c.depth == 16 ? v >> 8
                                 : c.depth < 8 ? v * 255 / ((1u << c.depth) - 1)
                                               : v);
        }
      bool ok = false;
      const Image im = read_image(p, &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(im.nx, nx);
      EXPECT_EQ(im.ny, ny);
      EXPECT_EQ(im.nc, c.nc);
      EXPECT_EQ(im.samples, expected);
    }
  }
}

TEST_F(IoPng, LowBitGreyAndSixteenBitAnchors) {
  // Literal results, independent of the formulas in the previous test. 0x12AB and 0x00FF tell
  // cutting from rounding: scaled by 257 they are about 18.6 and 0.99, so rounding would give 19
  // and 1 instead of 18 and 0.
  const struct {
    int depth;
    std::vector<uint16_t> stored;
    std::vector<float> read;
  } cases[] = {
      {1, {0, 1}, {0, 255}},
      {2, {0, 1, 2, 3}, {0, 85, 170, 255}},
      {4, {0, 1, 14, 15}, {0, 17, 238, 255}},
      {16, {0x12AB, 0xFFFF, 0x00FF, 0x8000}, {18, 255, 0, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    PngFixture f;
    f.bit_depth = c.depth;
    f.width = c.stored.size();
    f.height = 1;
    f.samples = c.stored;
    ASSERT_TRUE(png_fixture_write(path("a.png"), f));
    bool ok = false;
    EXPECT_EQ(read_image(path("a.png"), &ok).samples, c.read);
    EXPECT_TRUE(ok);
  }
}

TEST_F(IoPng, RefusesWhatIsNotAWholePng) {
  const std::string png = read_file(write_valid("valid.png"));
  std::string bad_crc = png;
  // Byte 29 is the first of the CRC: 8 bytes of signature, 4 of length, 4 of type and 13 of header
  // data come before it.
  bad_crc[29] ^= 1;  // a byte of the IHDR CRC
  fs::create_directory(path("folder"));
  // The cuts fall on different boundaries: inside the signature, right after it, in the middle of
  // the file, and just before the 12-byte IEND chunk, where all image data is present but the end
  // is missing.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.png", ""},
      {"three.png", png.substr(0, 3)},
      {"signature-only.png", png.substr(0, 8)},
      {"text.png", "this is a text file named like a PNG\n"},
      {"half.png", png.substr(0, png.size() / 2)},
      {"no-iend.png", png.substr(0, png.size() - 12)},
      {"bad-crc.png", bad_crc},
  };
  for (const auto& c : cases) {
    write_file(path(c.name), c.bytes);
    bool ok = true;
    read_image(path(c.name), &ok);
    EXPECT_FALSE(ok) << c.name;
  }
  for (const char* name : {"missing.png", "folder"}) {
    bool ok = true;
    read_image(path(name), &ok);
    EXPECT_FALSE(ok) << name;
  }
  // Called directly, because read_image takes a std::string, which cannot be made from a null
  // pointer.
  EXPECT_TRUE(io_png_read_f32(nullptr).samples.empty());
}

TEST_F(IoPng, IgnoresBytesAfterTheEnd) {
  const std::string p = write_valid("valid.png");
  write_file(path("tail.png"), read_file(p) + "trailing garbage");
  bool ok = false;
  EXPECT_EQ(read_image(path("tail.png"), &ok).samples, test_pattern(5, 3, 3));
  EXPECT_TRUE(ok);
}

TEST_F(IoPng, SampleLimitRefusesBeforeAllocatingAndReportsTheSize) {
  const std::string p = write_valid("valid.png", 5, 3, 3);
  // 5 x 3 x 3 is 45 samples, so a limit of 44 refuses and 45 still passes: the limit itself is
  // allowed.
  const Image refused = io_png_read_f32(p.c_str(), 44);
  EXPECT_TRUE(refused.samples.empty());
  // Packs width 5, height 3 and 3 channels into the one number 533.
  EXPECT_EQ(refused.nx * 100 + refused.ny * 10 + refused.nc, 533u);
  EXPECT_EQ(io_png_read_f32(p.c_str(), 45).samples.size(), 45u);
}

TEST_F(IoPng, DashReadsStandardInputAndLeavesItOpenAfterTheImage) {
  const std::string first = write_valid("first.png", 5, 3, 3);
  const std::string second = write_valid("second.png", 2, 4, 1);
  // Two images back to back: the second read works only if the first one takes no more from the
  // stream than its own PNG.
  write_file(path("both"), read_file(first) + read_file(second));
  const std::string both = path("both");
  EXPECT_TRUE(in_child([&] {
    const int fd = open(both.c_str(), O_RDONLY);
    // Replaces the standard input of the child only; the test process keeps its own.
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) return false;
    bool ok1 = false, ok2 = false;
    const Image a = read_image("-", &ok1);
    const Image b = read_image("-", &ok2);
    // The end of the stream right after the second image shows that both were consumed completely,
    // IEND chunks included.
    return ok1 && ok2 && a.samples == test_pattern(5, 3, 3) && b.nx == 2 && b.ny == 4 &&
           b.samples == test_pattern(2, 4, 1) && std::fgetc(stdin) == EOF;
  }));
}

TEST_F(IoPng, DashWritesStandardOutputAndLeavesItOpen) {
  const std::string out = path("stdout.bin");
  EXPECT_TRUE(in_child([&] {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return false;
    const std::vector<float> v = test_pattern(4, 3, 2);
    // The marker must land behind the PNG, which needs standard output to be still open after the
    // write. The flush is essential, as the child leaves through _exit, which would drop buffered
    // bytes.
    return io_png_write_f32("-", v.data(), 4, 3, 2) == 0 && std::fputs("END", stdout) >= 0 &&
           std::fflush(stdout) == 0;
  }));
  const std::string bytes = read_file(out);
  ASSERT_GT(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "END");
  bool ok = false;
  // The marker is still in the file; the reader stops at IEND and ignores it.
  EXPECT_EQ(read_image(out, &ok).samples, test_pattern(4, 3, 2));
  EXPECT_TRUE(ok);
}

TEST_F(IoPng, FailedWritesLeaveNoFileBehind) {
  write_file(path("plain.txt"), "x");
  const std::vector<float> v = test_pattern(8, 8, 3);
  // In turn: a folder that does not exist, a path that treats a plain file as a folder, the
  // scratch folder itself, and the same with a trailing slash.
  std::vector<std::string> targets = {path("missing/out.png"), path("plain.txt/out.png"),
                                      scratch_.path(), scratch_.path() + "/"};
  // On Linux this device opens normally and fails each write as if the disk were full, so it tests
  // an error after opening. Systems without it skip the case.
  if (access("/dev/full", W_OK) == 0) targets.push_back("/dev/full");
  for (const std::string& t : targets) {
    EXPECT_EQ(io_png_write_f32(t.c_str(), v.data(), 8, 8, 3), -1) << t;
    EXPECT_EQ(entries(), std::set<std::string>{"plain.txt"}) << t;
  }
}

// A write that fails half-way (here: the file size limit stands in for a full disk) leaves the
// existing destination exactly as it was, and no temporary file.
TEST_F(IoPng, FailedWriteLeavesAnExistingDestinationUntouched) {
  const std::string dest = path("dest.png");
  write_file(dest, "previous content");
  // Noise hardly compresses, so the encoded file of 12288 samples goes far beyond the 1000 bytes
  // allowed below. A smooth image might fit and the write would succeed.
  std::vector<float> noise(64 * 64 * 3);
  uint32_t state = 1;
  for (float& v : noise) v = static_cast<float>((state = state * 1664525u + 1013904223u) >> 24);
  EXPECT_TRUE(in_child([&] {
    // By default, exceeding the file size limit kills the process with this signal. Ignored, it
    // lets the write fail with an error that the writer can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit together; an ordinary process cannot raise the hard one again, which is
    // one more reason to run this in a child.
    const rlimit limit{1000, 1000};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
           io_png_write_f32(dest.c_str(), noise.data(), 64, 64, 3) == -1;
  }));
  EXPECT_EQ(read_file(dest), "previous content");
  EXPECT_EQ(entries(), std::set<std::string>{"dest.png"});
}

TEST_F(IoPng, WritesNewFilesWithUmaskModeAndReplacesThroughLinksKeepingTheMode) {
  // The umask belongs to the whole process, so it is put back right after the write. New files ask
  // for 0666, and without the bits of 027 that leaves 0640.
  const mode_t old_mask = umask(027);
  const std::string fresh = write_valid("fresh.png");
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string real = path("real.png");
  write_file(real, "old");
  // A mode the usual umasks would not produce, so finding it afterwards shows that it was kept and
  // not set anew.
  ASSERT_EQ(chmod(real.c_str(), 0604), 0);
  fs::create_symlink(real, path("link.png"));
  // Writes through the link: the target must get the new content while link.png stays a link.
  // Renaming a temporary file onto the link itself would break this.
  write_valid("link.png", 2, 2, 1);
  EXPECT_TRUE(fs::is_symlink(path("link.png")));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  bool ok = false;
  EXPECT_EQ(read_image(real, &ok).samples, test_pattern(2, 2, 1));
  EXPECT_TRUE(ok);
  EXPECT_EQ(entries(), (std::set<std::string>{"fresh.png", "real.png", "link.png"}));
}

// ---------------------------------------------------------------------------------------------
// PngEncoder

// Interleaved samples whose rows make every filter type pay: noise, ramps, flat rows and rows
// that repeat the one above.
std::vector<std::uint16_t> encoder_samples(std::size_t nx, std::size_t ny, std::size_t nc, int depth) {
  std::vector<std::uint16_t> v(nx * ny * nc);
  // The largest sample value, so top + 1 is the modulus that keeps each formula within the depth.
  const unsigned top = depth == 8 ? 255 : 65535;
  std::uint32_t state = 7;
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t i = 0; i < nx * nc; ++i) {
      // Advanced for every sample, also in rows that do not use it, so later noise rows differ
      // from the first. The multiplication wraps modulo 2^32 by design.
      state = state * 1664525u + 1013904223u;
      const std::size_t at = y * nx * nc + i;
      // The kind of row repeats every five rows. Row 3 copies row 2 and is therefore flat as well,
      // 85 throughout at 8 bits.
      switch (y % 5) {
        case 0: v[at] = static_cast<std::uint16_t>((state >> 8) % (top + 1)); break;
        case 1: v[at] = static_cast<std::uint16_t>(i * 3 % (top + 1)); break;
        case 2: v[at] = static_cast<std::uint16_t>(top / 3); break;
        case 3: v[at] = y > 0 ? v[at - nx * nc] : 0; break;
        default: v[at] = static_cast<std::uint16_t>((i / nc + y) * 7 % (top + 1)); break;
      }
    }
  return v;
}

// The file for `samples`, its rows handed over `strip` at a time on `threads` threads.
std::vector<unsigned char> encoded(const PngFormat& f, const std::vector<std::uint16_t>& samples,
                                   std::size_t strip, int threads) {
  // The thread count is a setting shared with later tests, so it is saved here and restored after
  // encoding.
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  const std::size_t row = f.width * f.channels;
  // Narrowed copy for 8-bit images, whose samples are at most 255. At 16 bits the values would be
  // truncated, but then this copy is not used.
  std::vector<std::uint8_t> bytes(samples.begin(), samples.end());
  PngEncoder encoder(f);
  for (std::size_t y = 0; y < f.height; y += strip) {
    // The last strip may be shorter: 61 rows in strips of 7 make eight full strips and one of 5.
    const std::size_t count = std::min(strip, f.height - y);
    // The encoder takes an untyped pointer and reads it by the format's depth, bytes for 8 and
    // uint16_t for 16, with rows packed without gaps.
    encoder.add_rows(f.depth == 8 ? static_cast<const void*>(&bytes[y * row]) : &samples[y * row], count);
  }
  std::vector<unsigned char> png = encoder.finish();
  omp_set_num_threads(before);
  return png;
}

// The filter types of a non-interlaced PNG's rows, from its inflated image data.
std::set<int> filter_types(const std::vector<unsigned char>& png, std::size_t row_bytes, std::size_t rows) {
  std::vector<unsigned char> stream;
  // Starts behind the 8-byte signature. A chunk takes 12 bytes plus its data (length, type and CRC
  // of 4 each), and its length is stored most significant byte first.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = (std::size_t(png[pos]) << 24) | (std::size_t(png[pos + 1]) << 16) |
                               (std::size_t(png[pos + 2]) << 8) | png[pos + 3];
    // The compressed stream may be split over several IDAT chunks at any byte, so they are joined
    // before inflating.
    if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), &png[pos + 8], &png[pos + 8] + length);
    pos += 12 + length;
  }
  // Each row is preceded by one byte naming its filter type, hence the 1 + row_bytes here and in
  // the stride below.
  std::vector<unsigned char> data(rows * (1 + row_bytes));
  uLongf size = static_cast<uLongf>(data.size());
  EXPECT_EQ(uncompress(data.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  std::set<int> types;
  for (std::size_t r = 0; r < rows; ++r) types.insert(data[r * (1 + row_bytes)]);
  return types;
}

// Every colour type, depth and interlacing, sides down to one pixel (empty Adam7 passes): libpng
// decodes the samples given, the header says what was asked, the chunks given sit right after
// the header and right before the end, and the bytes are the same however the rows come and on
// any thread count.
TEST_F(IoPng, EncoderWritesWhatLibpngDecodes) {
  // At 1 x 1 only the first of the seven Adam7 passes holds a pixel; 150 x 61 is large enough for
  // rows of every kind in encoder_samples.
  const std::size_t sides[][2] = {{1, 1}, {3, 2}, {9, 7}, {150, 61}};
  std::vector<unsigned char> text = {0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b'};
  // A chunk's CRC covers type and data but not the length: 4 + 3 = 7 bytes from offset 4. With the
  // CRC appended, the chunk is 15 bytes long.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &text[4], 7));
  for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<unsigned char>(crc >> shift));
  for (std::size_t nc = 1; nc <= 4; ++nc)
    for (int depth : {8, 16})
      for (bool interlace : {false, true})
        for (const auto& side : sides) {
          SCOPED_TRACE(std::to_string(nc) + " channels, depth " + std::to_string(depth) +
                       (interlace ? ", interlaced, " : ", ") + std::to_string(side[0]) + " x " +
                       std::to_string(side[1]));
          PngFormat f;
          f.width = side[0];
          f.height = side[1];
          f.channels = nc;
          f.depth = depth;
          f.interlace = interlace;
          f.before_data = text;
          f.after_data = text;
          const std::vector<std::uint16_t> samples = encoder_samples(f.width, f.height, nc, depth);
          // The reference: all rows in one call on four threads. The next two hand over single
          // rows on one thread and strips of 7 on three, and must give identical bytes.
          const std::vector<unsigned char> png = encoded(f, samples, f.height, 4);
          EXPECT_EQ(encoded(f, samples, 1, 1), png);
          EXPECT_EQ(encoded(f, samples, 7, 3), png);
          // 33 is the signature of 8 bytes plus the header chunk of 25, and 12 is the IEND chunk.
          // Checked with ASSERT first, because the iterator arithmetic below would otherwise leave
          // the buffer.
          ASSERT_GT(png.size(), 33 + 2 * text.size() + 12);
          EXPECT_TRUE(std::equal(text.begin(), text.end(), png.begin() + 33));
          EXPECT_TRUE(std::equal(text.begin(), text.end(), png.end() - 12 - static_cast<std::ptrdiff_t>(text.size())));

          ASSERT_EQ(io_write_file(path("e.png").c_str(), png.data(), png.size()), 0);
          PngHeader header;
          ASSERT_TRUE(png_fixture_header(path("e.png"), &header));
          EXPECT_EQ(header.bit_depth, depth);
          EXPECT_EQ(header.interlace, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE);
          const PngSamples im = png_fixture_read(path("e.png"));
          ASSERT_EQ(im.nc, nc);
          ASSERT_EQ(im.samples.size(), samples.size());
          const std::size_t plane = f.width * f.height;
          // Interleaved index i belongs to channel i % nc and pixel i / nc: with three channels, i
          // = 7 is channel 1 of pixel 2, found at plane + 2. Sixteen-bit samples come back on the
          // 0-255 scale, hence the 257.
          for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(im.samples[i % nc * plane + i / nc], depth == 8 ? samples[i] : static_cast<float>(samples[i] / 257.0))
                << i;
          // Interlaced data has a different row layout, which filter_types does not handle, and
          // the smaller images have too few rows to demand all five filter types.
          if (!interlace && f.width == 150 && depth == 8) {
            EXPECT_EQ(filter_types(png, f.width * nc, f.height), (std::set<int>{0, 1, 2, 3, 4}));
          }
        }
}

TEST_F(IoPng, EncoderRefusesWhatPngCannotHold) {
  const auto format = [](std::size_t w, std::size_t h, std::size_t nc, int depth) {
    PngFormat f;
    f.width = w;
    f.height = h;
    f.channels = nc;
    f.depth = depth;
    return f;
  };
  // Each format is valid except for one field. The braces matter: PngEncoder(f) as a statement
  // would declare a new variable f instead of constructing from this one.
  for (const PngFormat& f : {format(0, 1, 1, 8), format(1, 0, 1, 8), format(1, 1, 0, 8), format(1, 1, 5, 8),
                             format(1, 1, 1, 12), format(std::size_t(1) << 31, 1, 1, 8)})
    EXPECT_THROW(PngEncoder{f}, std::invalid_argument);
  PngEncoder encoder(format(2, 2, 1, 8));
  const std::uint8_t row[2] = {1, 2};
  encoder.add_rows(row, 1);
  // One of two rows has arrived, so finishing has to fail rather than yield an incomplete file.
  EXPECT_THROW(encoder.finish(), std::logic_error);
  // Two more rows would make three of two. `row` holds a single row, so the count must be refused
  // before the data is read.
  EXPECT_THROW(encoder.add_rows(row, 2), std::out_of_range);
}

}  // namespace
