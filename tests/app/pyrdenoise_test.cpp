// The pyrdenoise program as a user runs it: options, messages, exit codes, and the PNG it writes
// for every colour type and both bit depths.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/noise.h"
#include "denoise/denoise.h"
#include "io/image_file.h"
#include "io/io_png.h"
#include "tests/io/image_fixture.h"
#include "tests/io/png_fixture.h"
#include "tests/support/dark_texture.h"
#include "tests/support/normal.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

using testing_support::file_exists;
using testing_support::quote;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Commands are put together as shell text, so the path is quoted once here.
const std::string kExe = quote(PYRDENOISE_EXE);
// Compared in full after each command-line error and as the beginning of the help, so a change to
// the program's usage text has to be made here too.
const std::string kUsage =
    "Usage: pyrdenoise [options] INPUT OUTPUT\n"
    "       pyrdenoise [options] -o DIR INPUT...\n"
    "       pyrdenoise --estimate-only [options] INPUT...\n";

PngSamples read_depth(const std::string& path) { return png_fixture_read(path); }

// The count must not be 0, which would divide zero by zero. Differences are taken in double so
// that summing many squares loses little.
double rmse(const float* a, const float* b, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(sum / count);
}

constexpr std::size_t kNx = 48, kNy = 40;

class Pyrdenoise : public ::testing::Test {
 protected:
  // A clean test image with alpha planes that vary from pixel to pixel, and a noisy copy whose
  // colour planes carry noise of deviation sigma (alpha planes untouched), written at `depth`.
  void write_noisy(const std::string& name, std::size_t nc, int depth, float sigma) {
    clean = testing_support::test_image(kNx, kNy, nc);
    const std::size_t plane = kNx * kNy, colours = (nc == 2 || nc == 4) ? nc - 1 : nc;
    for (std::size_t i = 0; i < plane && colours < nc; ++i)
      clean[colours * plane + i] = static_cast<float>((i * 7919) % 256);
    noisy = clean;
    addnoise_seeded(noisy.data(), static_cast<int>(colours * plane), sigma, 5);
    ASSERT_EQ(testing_support::write_png_depth(dir.file(name), noisy.data(), kNx, kNy, nc, depth), 0);
    noisy = read_depth(dir.file(name)).samples;  // as stored: rounded and clipped
  }
  RunResult pyrdenoise(const std::string& args) { return testing_support::run(dir.path(), kExe + " " + args); }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  ScratchDir dir;
  // Both describe the latest write_noisy call only. A test that writes several images must compare
  // before it writes the next.
  std::vector<float> clean, noisy;
};

TEST_F(Pyrdenoise, BadCommandLinesGiveOneMessageTheUsageAndStatusTwo) {
  write_noisy("in.png", 1, 8, 10);
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "INPUT and OUTPUT are missing"},
      {"in.png", "OUTPUT is missing"},
      {"in.png out.png extra.png",
       "unexpected argument 'extra.png' after INPUT and OUTPUT (to denoise many files, give -o DIR)"},
      {"-o", "option '-o' needs a value"},
      {"-o out", "INPUT is missing"},
      {"--estimate-only", "INPUT is missing"},
      {"--estimate-only -o out in.png", "--estimate-only writes no files: it takes no -o"},
      {"--suffix=-nr in.png out.png", "--suffix needs -o DIR"},
      {"--overwrite in.png out.png", "--overwrite needs -o DIR"},
      {"-o out --suffix a/b in.png", "suffix must not contain '/', not 'a/b'"},
      {"-o '' in.png", "the output folder of -o must not be empty"},
      {"--json in.png -", "--json writes to standard output, which OUTPUT '-' takes"},
      {"--strength 0 in.png out.png", "strength must be a finite number above 0 and at most 100, not '0'"},
      {"--chroma=x in.png out.png", "chroma must be a finite number above 0 and at most 100, not 'x'"},
      {"--chroma=101 in.png out.png", "chroma must be a finite number above 0 and at most 100, not '101'"},
      {"--quality 0 in.png out.jpg", "quality must be a whole number from 1 to 100, not '0'"},
      {"--quality 101 in.png out.jpg", "quality must be a whole number from 1 to 100, not '101'"},
      {"--interlace=1 in.png out.png", "option '--interlace' takes no value"},
      {"-x in.png out.png", "unknown option '-x'"},
      {"--sigmaa=5 in.png out.png", "unknown option '--sigmaa'"},
      {"in.png out.png -s", "option '-s' needs a value"},
      {"in.png out.png --sigma", "option '--sigma' needs a value"},
      {"in.png out.png -e", "option '-e' needs a value"},
      {"in.png out.png -j", "option '-j' needs a value"},
      {"--quiet=yes in.png out.png", "option '--quiet' takes no value"},
      {"-s abc in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not 'abc'"},
      {"-s 5x in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not '5x'"},
      {"-s '' in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not ''"},
      {"-s ' 5' in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not ' 5'"},
      {"-s 0 in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not '0'"},
      {"-s -5 in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not '-5'"},
      {"--sigma=inf in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not 'inf'"},
      {"--sigma=nan in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not 'nan'"},
      {"-s 1e39 in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not '1e39'"},
      {"-s 1e-50 in.png out.png", "sigma must be a finite number above 0 and at most 1000000, not '1e-50'"},
      {"-e mean in.png out.png", "method must be best, fast, posterior or map, not 'mean'"},
      {"-e MAP in.png out.png", "method must be best, fast, posterior or map, not 'MAP'"},
      {"-j 0 in.png out.png", "threads must be a whole number from 1 to 4096, not '0'"},
      {"-j 4097 in.png out.png", "threads must be a whole number from 1 to 4096, not '4097'"},
      {"-j -2 in.png out.png", "threads must be a whole number from 1 to 4096, not '-2'"},
      {"-j 2.5 in.png out.png", "threads must be a whole number from 1 to 4096, not '2.5'"},
      {"-m 2X in.png out.png", "max-memory must be a size of at least 1M, such as 800M or 2G, not '2X'"},
      {"--progress=1 in.png out.png", "option '--progress' takes no value"},
      {"--noise=poisson in.png out.png",
       "noise must be gaussian[:SIGMA] or poisson-gaussian[:A,B], not 'poisson'"},
      {"--no-clip-correction=1 in.png out.png", "option '--no-clip-correction' takes no value"},
  };
  for (const auto& c : cases) {
    const RunResult r = pyrdenoise(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, "pyrdenoise: " + std::string(c.message) + "\n" + kUsage) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_FALSE(file_exists(dir.file("out.png"))) << c.args;
  }
}

TEST_F(Pyrdenoise, HelpAndVersion) {
  // The last form shows that help wins over a bad value that comes after it: "nonsense" is not
  // reported.
  for (const char* args : {"-h", "--help", "in.png --help -s nonsense"}) {
    const RunResult r = pyrdenoise(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--estimator"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const RunResult r = pyrdenoise("--version");
  EXPECT_EQ(r.status, 0);
  // Only the beginning is checked, so a new version number needs no change here.
  EXPECT_EQ(r.out.rfind("pyrdenoise ", 0), 0u) << r.out;
}

TEST_F(Pyrdenoise, UnreadableInputsAndUnwritableOutputsGiveStatusOne) {
  write_noisy("in.png", 1, 8, 10);
  // Three pixels in one row: less than the 2 x 2 an estimate needs, yet valid input once sigma is
  // given.
  testing_support::write_png(dir.file("tiny.png"), std::vector<float>(3, 9.0f), 3, 1, 1);
  std::FILE* text = std::fopen(dir.file("text.png").c_str(), "w");
  ASSERT_NE(text, nullptr);
  std::fputs("not a picture\n", text);
  std::fclose(text);
  // The link's target is relative and is resolved from the link's own folder, so it names the
  // in.png beside it.
  ASSERT_EQ(symlink("in.png", dir.file("link.png").c_str()), 0);
  // Kept to show that no failed run altered the input, above all those that name it as the output
  // too.
  const std::string before = read_file(dir.file("in.png"));
  // "./link.png" and "link.png" differ from "in.png" as text, so the input must be recognised as a
  // file and not by its spelling. /dev/full is the Linux device that fails each write with "no
  // space left". Most rows give -s 5 so that no estimate is printed before the message.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"-s 5 missing.png out.png", "'missing.png' does not exist; check the name and the folder"},
      {"-s 5 text.png out.png",
       "'text.png' is not in an image format pyrdenoise reads (PNG, JPEG, TIFF, OpenEXR, WebP, "
       "HEIF, camera raw and others); convert it to one of them"},
      {"-s 5 - out.png < text.png",
       "standard input is not in an image format read from a pipe (PNG, JPEG, TIFF, OpenEXR, "
       "WebP, BMP, GIF, PNM, JPEG 2000); name the file instead"},
      {"-s 5 in.png in.png", "the output 'in.png' is the input file"},
      {"-s 5 in.png ./link.png", "the output './link.png' is the input file"},
      {"-s 5 link.png in.png", "the output 'in.png' is the input file"},
      {"-s 5 in.png no-such-folder/out.png",
       "cannot write 'no-such-folder/out.png': the folder 'no-such-folder' does not exist; create "
       "it first"},
      {"-s 5 in.png - > /dev/full",
       "cannot write standard output: No space left on device; the disk may be full"},
      {"tiny.png out.png",
       "cannot estimate the noise of an image smaller than 2 x 2 pixels; give --sigma"},
  };
  for (const auto& c : cases) {
    const RunResult r = pyrdenoise(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    // No usage text follows here, unlike after a command-line error: the command was well formed,
    // so one line is the whole output.
    EXPECT_EQ(r.err, "pyrdenoise: " + std::string(c.message) + "\n") << c.args;
    EXPECT_EQ(read_file(dir.file("in.png")), before) << c.args;
    EXPECT_FALSE(file_exists(dir.file("out.png"))) << c.args;
  }
  // a tiny image is denoised when sigma is given
  EXPECT_EQ(pyrdenoise("-s 5 tiny.png out.png").status, 0);
}

// Under a 600 MB address-space limit a 1500 x 1500 image (over 1 GB of working memory with the
// whole-image map method) is refused once its header is known, before the run allocates.
// AddressSanitizer cannot run under such a limit.
TEST_F(Pyrdenoise, AnImageBeyondTheMemoryLeftIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#endif
  testing_support::write_png(dir.file("wide.png"), testing_support::test_image(1500, 1500, 1), 1500, 1500, 1);
  // ulimit -v counts in units of 1024 bytes and binds only the shell started here and its
  // children, not the test process. The && keeps the program from running without the limit if it
  // could not be set.
  const RunResult r =
      testing_support::run(dir.path(), "ulimit -v 600000 && " + kExe + " -e map -s 5 wide.png out.png");
  EXPECT_EQ(r.status, 1);
  // The check stops before the figure, which depends on how the working memory is counted.
  EXPECT_EQ(r.err.rfind("pyrdenoise: 'wide.png' is too large for the memory left: denoising it needs about ", 0), 0u)
      << r.err;
  EXPECT_FALSE(file_exists(dir.file("out.png")));
}

// The tiled methods fit the tiles at once to --max-memory; below what one tile needs the image
// is refused before the run.
TEST_F(Pyrdenoise, MaxMemoryBoundsTheTiledRun) {
  write_noisy("in.png", 1, 8, 10);
  const RunResult r = pyrdenoise("-m 1M -s 5 in.png out.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pyrdenoise: 'in.png' is too large for the --max-memory limit: denoising it needs about ", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find(" MB, the limit is 1 MB\n"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("out.png")));
}

// --verbose names the grid and the memory figures; --progress writes plain lines up to 100 %.
TEST_F(Pyrdenoise, VerboseAndPlainProgressLines) {
  // A tile spans its core and a margin on both sides: 336 + 2 * 24 = 384. A width of 600 needs two
  // cores (336 + 264), while a height of 20 fits in one tile and cuts it to 20 rows.
  testing_support::write_png(dir.file("wide.png"), testing_support::test_image(600, 20, 1), 600, 20, 1);
  const RunResult r = pyrdenoise("-v --progress -s 5 -j 2 wide.png out.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("pyrdenoise: 2 x 1 tiles of 384 x 20 (core 336, margin 24), 2 at once", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\npyrdenoise: memory: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\npyrdenoise: 0%, 0:00 elapsed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\npyrdenoise: 100%, "), std::string::npos) << r.err;
  // A carriage return would mean the redrawn terminal display, which has no place in output sent
  // to a file or pipe.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  const RunResult quiet = pyrdenoise("-s 5 wide.png out.png");
  EXPECT_EQ(quiet.err, "");  // no terminal, no --progress: nothing
}

// A tiled run on a file that reads in strips, with the deviation given, reads and writes strips
// as the tiles need them (with the clipping correction, from the strips its first pass kept, or
// read again when --max-memory leaves no room for them); the same image as an interlaced PNG is
// decoded whole first. All give the same file byte for byte on a grid of 2 x 2 tiles, alpha
// passed through.
TEST_F(Pyrdenoise, StreamedTiledRunsWriteWhatTheWholeImageGives) {
  const std::size_t nx = 400, ny = 392;
  const struct {
    std::size_t nc;
    OIIO::TypeDesc type;
  } cases[] = {{1, OIIO::TypeDesc::UINT8}, {3, OIIO::TypeDesc::UINT16},
               {2, OIIO::TypeDesc::UINT16}, {4, OIIO::TypeDesc::UINT8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("nc " + std::to_string(c.nc) + ", " + c.type.c_str());
    DecodedImage image;
    image.info.width = nx;
    image.info.height = ny;
    image.info.channels = c.nc;
    image.info.alpha_channel = c.nc % 2 == 0 ? static_cast<int>(c.nc) - 1 : -1;
    image.info.format = "png";
    image.info.sample_type = c.type;
    const char* names[][4] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    image.info.channel_names.assign(names[c.nc - 1], names[c.nc - 1] + c.nc);
    image.samples = testing_support::test_image(nx, ny, c.nc);
    addnoise_seeded(image.samples.data(), static_cast<int>(image.samples.size()), 20, 3);
    for (float& v : image.samples) v = std::min(255.0f, std::max(0.0f, v));
    WriteSettings interlaced;
    interlaced.interlace = true;
    write_image_file(dir.file("in.png"), image, WriteSettings());
    write_image_file(dir.file("adam7.png"), image, interlaced);
    // Without the clipping correction, and with it (the samples are clipped): its strips kept,
    // and for 16-bit colour (floats kept, 1.9 MB) read again under a budget that holds the run
    // with 3 tiles at once but not the kept strips besides.
    const char* const again = "strips read from the file and written out as they are done";
    const char* const kept = "strips read from the file once, kept from the first pass for the "
                             "tiles, and written out as they are done";
    const auto streamed = [&](const std::string& flags, const char* how) {
      const RunResult r = pyrdenoise("-v -j 3 " + flags + "in.png streamed.png");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind("pyrdenoise: 2 x 2 tiles of 384 x 384 (core 336, margin 24), 3 at once", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find("\npyrdenoise: " + std::string(how) + "\n"), std::string::npos) << r.err;
      return r.err;
    };
    for (const bool correct : {false, true}) {
      const std::string flags = correct ? "-e fast -s 12 " : "-e fast -s 12 --no-clip-correction ";
      SCOPED_TRACE(flags);
      const RunResult whole = pyrdenoise("-v -j 2 " + flags + "adam7.png whole.png");
      ASSERT_EQ(whole.status, 0) << whole.err;
      EXPECT_NE(whole.err.find("\npyrdenoise: the image decoded whole first\n"), std::string::npos) << whole.err;
      const std::string figures = streamed(flags, correct ? kept : again);
      EXPECT_EQ(read_file(dir.file("streamed.png")), read_file(dir.file("whole.png")));
      if (!correct || c.nc != 3) continue;
#if !defined(__SANITIZE_ADDRESS__)
      // The budget comes from the run before, whose figure starts from the process's resident
      // size: steady in the normal build, not under AddressSanitizer, whose shadow memory moves it
      // by more than the kept strips' 1.9 MB from run to run.
      const std::size_t at = figures.find(" MB in all");
      ASSERT_NE(at, std::string::npos) << figures;
      const long total = std::stol(figures.substr(figures.rfind(' ', at - 1) + 1));
      streamed(flags + "-m " + std::to_string(((total - 1) * 1000000 - 1) / 1024) + "K ", again);
      EXPECT_EQ(read_file(dir.file("streamed.png")), read_file(dir.file("whole.png")));
#endif
    }
    const std::string out = read_file(dir.file("streamed.png"));
    EXPECT_NE(out, read_file(dir.file("in.png")));
    const PngSamples in = read_depth(dir.file("in.png")), denoised = read_depth(dir.file("streamed.png"));
    ASSERT_EQ(denoised.samples.size(), in.samples.size());
    const std::size_t colours = c.nc % 2 == 0 ? c.nc - 1 : c.nc;
    EXPECT_TRUE(std::equal(in.samples.begin() + colours * nx * ny, in.samples.end(),
                           denoised.samples.begin() + colours * nx * ny));
  }
  // A file whose data are corrupt fails in the middle of the streamed run, and no output is left
  // (a file cut short is refused before the run, see tests/app/hostile_input_test.cpp).
  DecodedImage grey;
  grey.info.width = nx;
  grey.info.height = ny;
  grey.info.channels = 1;
  grey.info.format = "tiff";
  grey.info.channel_names = {"Y"};
  grey.samples = testing_support::test_image(nx, ny, 1);
  write_image_file(dir.file("in.tif"), grey, WriteSettings());
  const std::string tiff = read_file(dir.file("in.tif"));
  testing_support::write_file(dir.file("cut.tif"), tiff.substr(0, tiff.size() / 2) +
                                                   std::string(tiff.size() / 4, '\xff') +
                                                   tiff.substr(tiff.size() * 3 / 4));
  const RunResult cut = pyrdenoise("-s 12 cut.tif out.tif");
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("pyrdenoise: 'cut.tif' is truncated or damaged ("), std::string::npos) << cut.err;
  EXPECT_FALSE(file_exists(dir.file("out.tif")));
}

// A float file gets the clipping correction when its samples are clipped data (all within 0..1,
// some at a bound), as the library decides it for every front end: pyrdenoise's result is the
// library's on the samples it reads, streamed (fast) or decoded whole (best, map), and differs
// from the uncorrected one; a float file with a sample beyond the range (high dynamic range) is
// left uncorrected.
TEST_F(Pyrdenoise, FloatFilesAreCorrectedForClippingOnlyWhenClipped) {
  const std::size_t nx = 400, ny = 60;  // two tiles across: the streamed run's first pass
  DecodedImage image;
  image.info.width = nx;
  image.info.height = ny;
  image.info.channels = 3;
  image.info.format = "tiff";
  image.info.sample_type = OIIO::TypeDesc::FLOAT;
  image.info.channel_names = {"R", "G", "B"};
  image.samples = testing_support::test_image(nx, ny, 3);
  addnoise_seeded(image.samples.data(), static_cast<int>(image.samples.size()), 20, 4);
  for (float& v : image.samples) v = std::min(255.0f, std::max(0.0f, v));
  write_image_file(dir.file("clipped.tif"), image, WriteSettings());
  image.samples[7] = 300.0f;
  write_image_file(dir.file("hdr.tif"), image, WriteSettings());
  const auto result = [&](const std::string& args) {
    const RunResult r = pyrdenoise("-q -j 2 " + args + " out.tif");
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    return read_image_file(dir.file("out.tif")).samples;
  };
  for (const char* method : {"best", "fast", "map"}) {
    SCOPED_TRACE(method);
    const std::string given = std::string("-e ") + method + " -s 20 ";
    // The library on the samples pyrdenoise reads.
    std::vector<float> expected = read_image_file(dir.file("clipped.tif")).samples;
    Settings settings;
    settings.method = method;
    settings.threads = 2;
    const ImageView view = ImageView::planar(expected.data(), SampleType::f32, nx, ny, 3, 255.0);
    denoise(view, view, Noise::gaussian(20.0), settings);
    const std::vector<float> corrected = result(given + "clipped.tif");
    ASSERT_EQ(corrected.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(corrected[i], expected[i], 1e-3f) << i;
    const std::vector<float> plain = result(given + "--no-clip-correction clipped.tif");
    double largest = 0.0;
    for (std::size_t i = 0; i < plain.size(); ++i) largest = std::max(largest, std::fabs(double(plain[i]) - corrected[i]));
    EXPECT_GT(largest, 1.0);
    EXPECT_EQ(result(given + "hdr.tif"), result(given + "--no-clip-correction hdr.tif"));
  }
}

// One run per colour type: same geometry and kind of file out, colour planes closer to the clean
// image than the noisy input was, alpha planes bit for bit as they came in.
TEST_F(Pyrdenoise, EveryColourTypeAtEightAndSixteenBits) {
  const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  for (int depth : {8, 16})
    for (std::size_t nc = 1; nc <= 4; ++nc) {
      SCOPED_TRACE("nc " + std::to_string(nc) + ", " + std::to_string(depth) + " bits");
      write_noisy("in.png", nc, depth, 15);
      const RunResult r = pyrdenoise("-j 3 -s 15 in.png out.png");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");  // no terminal, no progress display
      PngHeader h;
      ASSERT_TRUE(png_fixture_header(dir.file("out.png"), &h));
      EXPECT_EQ(h.bit_depth, depth);
      EXPECT_EQ(h.colour_type, types[nc - 1]);
      const PngSamples out = read_depth(dir.file("out.png"));
      ASSERT_EQ(out.nx, kNx);
      ASSERT_EQ(out.ny, kNy);
      ASSERT_EQ(out.nc, nc);
      const std::size_t plane = kNx * kNy, colours = (nc == 2 || nc == 4) ? nc - 1 : nc;
      EXPECT_LT(rmse(out.samples.data(), clean.data(), colours * plane),
                0.9 * rmse(noisy.data(), clean.data(), colours * plane));
      for (std::size_t i = colours * plane; i < nc * plane; ++i)
        ASSERT_EQ(out.samples[i], noisy[i]) << "alpha sample " << i - colours * plane;
      if (depth == 16) {  // the result keeps its 16 bits: not every sample is a multiple of 257
        std::size_t fine = 0;
        for (std::size_t i = 0; i < colours * plane; ++i)
          fine += out.samples[i] != std::floor(out.samples[i]);
        EXPECT_GT(fine, plane / 2);
      }
    }
}

TEST_F(Pyrdenoise, PaletteImagesComeOutAsRgb) {
  PngFixture f;
  f.colour_type = PNG_COLOR_TYPE_PALETTE;
  f.width = kNx;
  f.height = kNy;
  for (int i = 0; i < 256; ++i)
    f.palette.push_back({static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                         static_cast<png_byte>((i * 3) % 256)});
  for (std::size_t i = 0; i < kNx * kNy; ++i) f.samples.push_back(static_cast<uint16_t>((i * 37) % 256));
  ASSERT_TRUE(png_fixture_write(dir.file("pal.png"), f));
  const RunResult r = pyrdenoise("pal.png out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const PngSamples out = read_depth(dir.file("out.png"));
  EXPECT_EQ(out.nc, 3u);
  EXPECT_EQ(out.depth, 8);
  EXPECT_EQ(out.nx, kNx);
}

TEST_F(Pyrdenoise, AFlatSixteenBitImageStaysFlat) {
  PngFixture f;
  f.bit_depth = 16;
  f.width = kNx;
  f.height = kNy;
  f.samples.assign(kNx * kNy, 30001);  // not a multiple of 257: no 8-bit value
  ASSERT_TRUE(png_fixture_write(dir.file("flat.png"), f));
  for (const char* sigma : {"", "-s 10 "}) {
    const RunResult r = pyrdenoise(std::string(sigma) + "flat.png out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const PngSamples out = read_depth(dir.file("out.png"));
    ASSERT_EQ(out.depth, 16);
    for (float v : out.samples) ASSERT_EQ(v, read_depth(dir.file("flat.png")).samples[0]) << sigma;
  }
}

TEST_F(Pyrdenoise, EstimatesSigmaAndSaysSoUnlessQuiet) {
  const std::size_t n = 128;
  for (float sigma : {5.0f, 20.0f}) {
    std::vector<float> image = testing_support::test_image(n, n, 3);
    addnoise_seeded(image.data(), static_cast<int>(image.size()), sigma, 3);
    testing_support::write_png(dir.file("noisy.png"), image, n, n, 3);
    const RunResult r = pyrdenoise("noisy.png out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = "pyrdenoise: estimated noise sigma ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    // atof stops at the first character that is not part of the number. The tolerance is a tenth:
    // 4.5 to 5.5 for sigma 5 and 18 to 22 for sigma 20.
    EXPECT_NEAR(std::atof(r.err.c_str() + prefix.size()), sigma, 0.1 * sigma) << r.err;
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    const RunResult quiet = pyrdenoise("-q noisy.png quiet.png");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // -q may only silence the messages; the estimate and the image must stay the same.
    EXPECT_EQ(read_file(dir.file("quiet.png")), read_file(dir.file("out.png")));
  }
}

// Noise that grows with brightness is found and said so; a tiny image gets a warning; the
// clipping correction can be switched off and then gives a different image of a clipped file.
TEST_F(Pyrdenoise, NoiseModelsEstimatesAndWarnings) {
  const std::size_t n = 160;
  std::vector<float> image = testing_support::test_image(n, n, 1);
  std::mt19937 gen(3);
  for (float& v : image) {
    // Scaled Poisson counts have a variance of a times the brightness. At v = 100 the mean count
    // is 25 with deviation 5, which times 4 gives a deviation of 20 and a variance of 400 = 4 *
    // 100.
    const double a = 4.0, mean = std::fmax(v, 0.0f) / a;
    v = static_cast<float>(a * std::poisson_distribution<int>(mean)(gen));
  }
  testing_support::write_png(dir.file("pg.png"), image, n, n, 1);
  const RunResult pg = pyrdenoise("pg.png out.png");
  ASSERT_EQ(pg.status, 0) << pg.err;
  const std::string prefix = "pyrdenoise: estimated noise poisson-gaussian a ";
  ASSERT_EQ(pg.err.rfind(prefix, 0), 0u) << pg.err;
  EXPECT_NEAR(std::atof(pg.err.c_str() + prefix.size()), 4.0, 0.6) << pg.err;

  write_noisy("small.png", 1, 8, 10);  // 48 x 40
  const RunResult small = pyrdenoise("small.png out.png");
  ASSERT_EQ(small.status, 0) << small.err;
  // The leading newline shows that the warning comes on a line of its own after the estimate.
  EXPECT_NE(small.err.find("\npyrdenoise: warning: the image is too small"), std::string::npos) << small.err;
  EXPECT_EQ(pyrdenoise("-q small.png quiet.png").err, "");

  // darkened so that the noise is clipped at 0
  std::vector<float> dark = testing_support::test_image(kNx, kNy, 1);
  // Moves the dark parts to or below 0. The noise added next is cut off there when the file is
  // stored, which is the case the correction deals with.
  for (float& v : dark) v -= 40.0f;
  addnoise_seeded(dark.data(), static_cast<int>(dark.size()), 10.0f, 5);
  testing_support::write_png(dir.file("dark.png"), dark, kNx, kNy, 1);
  ASSERT_EQ(pyrdenoise("-s 10 dark.png on.png").status, 0);
  ASSERT_EQ(pyrdenoise("-s 10 --no-clip-correction dark.png off.png").status, 0);
  ASSERT_EQ(pyrdenoise("--noise gaussian:10 dark.png noise.png").status, 0);
  EXPECT_NE(read_file(dir.file("on.png")), read_file(dir.file("off.png")));
  // Whole files are compared, so -s 10 and --noise gaussian:10 must agree in the stored metadata
  // as well as in the samples.
  EXPECT_EQ(read_file(dir.file("on.png")), read_file(dir.file("noise.png")));
}

// The default run's residual check in the report: a passing run says so; dark foliage under
// Gaussian noise, whose estimate reads its texture as noise, is denoised again under the plain
// estimate (the same bytes as --noise gaussian gives), from the file read again or, from
// standard input, from the samples kept.
TEST_F(Pyrdenoise, ResidualCheckFallsBackAndSaysSo) {
  write_noisy("plain.png", 3, 8, 10);
  const RunResult passing = pyrdenoise("--json plain.png passing.png");
  ASSERT_EQ(passing.status, 0) << passing.err;
  EXPECT_NE(passing.out.find(",\"check\":{\"verdict\":\"passed\",\"bands\":[["), std::string::npos) << passing.out;
  EXPECT_EQ(passing.out.find("fallback"), std::string::npos) << passing.out;
  // A strength of the user's own changes what the residual holds: no check.
  const RunResult strong = pyrdenoise("--json --strength 2 plain.png strong.png");
  ASSERT_EQ(strong.status, 0) << strong.err;
  EXPECT_EQ(strong.out.find("\"check\""), std::string::npos) << strong.out;

  const std::size_t n = 192;
  const std::vector<double> clean = testing_support::dark_foliage(n);
  testing_support::Normal normal(23);
  std::vector<float> foliage(clean.size());
  for (std::size_t k = 0; k < clean.size(); ++k)
    foliage[k] = static_cast<float>(std::round(std::clamp(clean[k] * 255.0 + 4.0 * normal(), 0.0, 255.0)));
  testing_support::write_png(dir.file("foliage.png"), foliage, n, n, 3);
  const RunResult r = pyrdenoise("--json foliage.png out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* member : {"\"fallback\":\"the output stayed near the input where the estimate predicted noise: "
                             "denoised under the plain one-deviation estimate\"",
                             "\"check\":{\"verdict\":\"left_untouched\",\"fallback_verdict\":\"passed\"",
                             "\"fallback_sigma\":", "denoised again under the plain one-deviation noise estimate"})
    EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out;
  ASSERT_EQ(pyrdenoise("-q --noise gaussian foliage.png gaussian.png").status, 0);
  EXPECT_EQ(read_file(dir.file("out.png")), read_file(dir.file("gaussian.png")));
  const RunResult piped = pyrdenoise("- piped.png < foliage.png");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.err.find("\npyrdenoise: warning: denoised again under the plain"), std::string::npos) << piped.err;
  EXPECT_EQ(read_file(dir.file("piped.png")), read_file(dir.file("out.png")));
}

TEST_F(Pyrdenoise, DashReadsStandardInputAndWritesStandardOutput) {
  // Four channels at 16 bits make the fullest PNG of the set, so a stream that lost depth or alpha
  // would differ from the file.
  write_noisy("in.png", 4, 16, 10);
  ASSERT_EQ(pyrdenoise("-s 10 in.png files.png").status, 0);
  const RunResult r = pyrdenoise("-s 10 - - < in.png > streams.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Standard output has no name to give a format, yet the bytes equal those of files.png, so the
  // format came from the input.
  EXPECT_EQ(read_file(dir.file("streams.png")), read_file(dir.file("files.png")));
}

// Photographs of other formats: the output's name gives its format, the input's depth and
// metadata are kept, the software tag names the run; PNGs come out row by row unless asked.
TEST_F(Pyrdenoise, FormatsFollowTheNamesAndMetadataIsKept) {
  ASSERT_EQ(write_fixture(dir.file("in.jpg"), 64, 48, 3, OIIO::TypeDesc::UINT8, true, false), "");
  ASSERT_EQ(write_fixture(dir.file("in.tif"), 64, 48, 3, OIIO::TypeDesc::UINT16, true, false), "");
  ASSERT_EQ(write_fixture(dir.file("in.exr"), 64, 48, 3, OIIO::TypeDesc::FLOAT, true, false), "");
  const struct {
    const char *args, *out, *format;
    OIIO::TypeDesc type;
  } cases[] = {
      {"-s 5 in.jpg out.png", "out.png", "png", OIIO::TypeDesc::UINT8},
      {"-s 5 in.tif out.tif", "out.tif", "tiff", OIIO::TypeDesc::UINT16},
      {"-s 5 in.tif out.jpg", "out.jpg", "jpeg", OIIO::TypeDesc::UINT8},
      {"-s 5 in.exr out.exr", "out.exr", "openexr", OIIO::TypeDesc::FLOAT},
      {"-s 5 - - < in.jpg > piped", "piped", "jpeg", OIIO::TypeDesc::UINT8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = pyrdenoise(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const FixtureRead out = read_fixture(dir.file(c.out));
    ASSERT_FALSE(out.samples.empty());
    EXPECT_EQ(out.format, c.format);
    EXPECT_EQ(out.spec.format, c.type);
    EXPECT_EQ(out.spec.get_string_attribute("ImageDescription"), "a fixture");
    EXPECT_EQ(out.spec.get_string_attribute("Software"),
              "pyrdenoise " PYRDENOISE_VERSION " (method best, sigma 5, strength 1, chroma 1)");
    EXPECT_TRUE(out.spec.find_attribute("ICCProfile") || out.format == "openexr");
  }
  // what the output's format cannot keep is said, once
  RunResult r = pyrdenoise("-s 5 in.jpg lost.png");
  EXPECT_EQ(r.err, "pyrdenoise: warning: 'lost.png': png files do not keep the input's orientation\n");
  r = pyrdenoise("-s 5 --json in.jpg lost.png");
  EXPECT_NE(r.out.find(",\"dropped\":[\"orientation\"]"), std::string::npos) << r.out;
  EXPECT_EQ(pyrdenoise("-s 5 in.jpg kept.jpg").err, "");
  EXPECT_EQ(pyrdenoise("-s 5 in.jpg lost.webp").err,
            "pyrdenoise: warning: 'lost.webp': webp files do not keep the input's ICC profile, EXIF, "
            "IPTC, orientation, resolution, text\n");
  EXPECT_EQ(pyrdenoise("-q -s 5 in.jpg lost.webp").err, "");
  // values outside 0..1 of a float image stay outside
  const FixtureRead exr = read_fixture(dir.file("out.exr"));
  EXPECT_LT(*std::min_element(exr.samples.begin(), exr.samples.end()), -0.1f);
  EXPECT_GT(*std::max_element(exr.samples.begin(), exr.samples.end()), 1.5f);

  EXPECT_EQ(read_file(dir.file("out.png"))[28], 0);  // IHDR's interlace method
  ASSERT_EQ(pyrdenoise("-s 5 --interlace in.jpg adam7.png").status, 0);
  EXPECT_EQ(read_file(dir.file("adam7.png"))[28], 1);
  EXPECT_EQ(read_fixture(dir.file("adam7.png")).samples, read_fixture(dir.file("out.png")).samples);
}

// An output that cannot be written is found once the input's header is read: no estimate, no
// denoising, nothing left behind.
TEST_F(Pyrdenoise, AnUnwritableOutputFailsBeforeAnyWork) {
  // No sigma is given, so a run that checked its output too late would first print an estimate,
  // which the loop looks for.
  testing_support::write_png(dir.file("big.png"), testing_support::test_image(700, 600, 3), 700, 600, 3);
  // Three different refusals: a folder that does not exist, an extension of no known format, and a
  // camera raw format, which can be read but not written.
  for (const char* out : {"no-such-folder/out.png", "out.xyz", "out.cr2"}) {
    const RunResult r = pyrdenoise(std::string("big.png ") + out);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err.find("estimated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // Lists the folder to catch partly written or temporary files under any visible name, not just
  // the requested ones.
  EXPECT_EQ(testing_support::run(dir.path(), "ls").out, "big.png\n");
}

// --strength multiplies the sigma the denoiser is told; --chroma only that of the two
// colour-difference channels.
TEST_F(Pyrdenoise, StrengthAndChromaScaleTheNoiseLevel) {
  write_noisy("grey.png", 1, 8, 10);
  write_noisy("colour.png", 3, 8, 10);
  // Each call overwrites out.png, so the samples are read and returned before the next run. This
  // also lets two calls stand in one comparison in either order.
  const auto result = [&](const std::string& args, const char* in) {
    const RunResult r = pyrdenoise(args + " " + in + " out.png");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_fixture(dir.file("out.png")).samples;  // the software tag differs
  };
  // 5 * 2 = 10, so the denoiser must be told the same level in both runs and give equal samples.
  EXPECT_EQ(result("-s 5 --strength 2", "grey.png"), result("-s 10", "grey.png"));
  EXPECT_EQ(result("-s 5 --strength 2", "colour.png"), result("-s 10", "colour.png"));
  // A grey image has no colour-difference channels, so --chroma must leave it as it is.
  EXPECT_EQ(result("-s 10 --chroma 3", "grey.png"), result("-s 10", "grey.png"));
  EXPECT_EQ(result("-s 10 --chroma 1", "colour.png"), result("-s 10", "colour.png"));
  // Shows that --chroma has an effect at all; the two equalities above would also hold if it were
  // ignored.
  EXPECT_NE(result("-s 10 --chroma 3", "colour.png"), result("-s 10", "colour.png"));
}

TEST_F(Pyrdenoise, EstimateOnlyPrintsTheEstimatesAndWritesNothing) {
  write_noisy("a.png", 1, 8, 10);
  write_noisy("b.png", 3, 16, 20);
  testing_support::write_file(dir.file("bad.png"), "not an image");
  const RunResult r = pyrdenoise("--estimate-only a.png bad.png b.png");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.rfind("a.png: ", 0), 0u) << r.out;
  EXPECT_NEAR(std::atof(r.out.c_str() + 7), 10.0, 1.5);
  const std::size_t b = r.out.find("\nb.png: ");
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_NEAR(std::atof(r.out.c_str() + b + 8), 20.0, 2.0);
  EXPECT_NE(r.err.find("pyrdenoise: 'bad.png' is not in an image format"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pyrdenoise: 3 files: 2 estimated, 0 skipped, 1 failed\n"), std::string::npos) << r.err;

  const RunResult json = pyrdenoise("--estimate-only --json a.png");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind("{\"input\":\"a.png\",\"status\":\"estimated\",\"format\":\"png\",\"width\":48,"
                           "\"height\":40,\"channels\":1,\"sigma\":", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\n{\"summary\":{\"files\":1,\"estimated\":1,\"skipped\":0,\"failed\":0}}\n"),
            std::string::npos) << json.out;
  EXPECT_EQ(testing_support::run(dir.path(), "ls").out, "a.png\nb.png\nbad.png\n");
}

// The tone curve a file says chooses the physical noise model: photon noise in linear light seen
// through the sRGB curve, in a PNG without chunks (OpenImageIO reads it as sRGB), is taken as such;
// the same samples labelled linear by a gAMA chunk (their levels do not fit photon noise so read)
// and as a JPEG (whose quantisation no sensor model describes) keep the curve of their samples.
TEST_F(Pyrdenoise, TheFilesToneCurveChoosesThePhysicalModel) {
  // Large enough for steady levels (about 300 blocks a brightness band).
  const std::size_t nx = 384, ny = 320;
  testing_support::Normal normal(5);
  const auto srgb = [](double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; };
  std::vector<float> photons(nx * ny);
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x) {
      const double v = (8.0 + 240.0 * x / (nx - 1) + 4.0 * std::sin(y / 13.0)) / 255.0;
      const double u = 255.0 * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
      const double z = std::clamp((u + std::sqrt(2.0 * u + 16.0) * normal()) / 255.0, 0.0, 1.0);
      photons[y * nx + x] = static_cast<float>(std::round(255.0 * srgb(z)));
    }
  testing_support::write_png(dir.file("srgb.png"), photons, nx, ny, 1);
  // A gAMA chunk of gamma 1.0 after the header chunk (8 + 25 bytes), with its CRC.
  const std::string gama = std::string("gAMA") + std::string("\x00\x01\x86\xa0", 4);
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : gama) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string png = read_file(dir.file("srgb.png"));
  testing_support::write_file(dir.file("linear.png"), png.substr(0, 33) + be32(4) + gama + be32(crc) + png.substr(33));
  WriteSettings jpeg;
  jpeg.quality = 95;
  write_image_file(dir.file("srgb.jpg"), read_image_file(dir.file("srgb.png")), jpeg);

  const auto estimate = [&](const std::string& name) {
    const RunResult r = pyrdenoise("--estimate-only --json " + name);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  };
  const std::string physical = estimate("srgb.png");
  EXPECT_NE(physical.find("\"noise\":\"stabilised\""), std::string::npos) << physical;
  EXPECT_NE(physical.find("\"transfer\":\"srgb\",\"physical\":["), std::string::npos) << physical;
  for (const char* name : {"linear.png", "srgb.jpg"}) {
    const std::string plain = estimate(name);
    EXPECT_NE(plain.find("\"curve\":[["), std::string::npos) << name << ": " << plain;
    EXPECT_EQ(plain.find("\"transfer\""), std::string::npos) << name << ": " << plain;
  }
}

// Many files into a folder: each under its own name (or with the suffix), existing results
// skipped unless --overwrite, a bad file reported and passed over, status 1 at the end.
TEST_F(Pyrdenoise, BatchSkipsOverwritesAndGoesPastABadFile) {
  write_noisy("a.png", 1, 8, 10);
  ASSERT_EQ(write_fixture(dir.file("b.jpg"), 64, 48, 3, OIIO::TypeDesc::UINT8, true, false), "");
  testing_support::write_file(dir.file("bad.png"), "not an image");
  const std::string files = "a.png bad.png missing.png b.jpg";

  RunResult r = pyrdenoise("-q -s 5 -o out " + files);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pyrdenoise: 'bad.png' is not in an image format pyrdenoise reads (PNG, JPEG, "
            "TIFF, OpenEXR, WebP, HEIF, camera raw and others); convert it to one of them\n"
            "pyrdenoise: 'missing.png' does not exist; check the name and the folder\n");
  EXPECT_EQ(testing_support::run(dir.path(), "ls out").out, "a.png\nb.jpg\n");
  EXPECT_EQ(read_fixture(dir.file("out/b.jpg")).format, "jpeg");
  const std::string first = read_file(dir.file("out/a.png"));

  testing_support::write_file(dir.file("out/a.png"), "kept");
  r = pyrdenoise("-s 5 -o out " + files);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pyrdenoise: 'a.png': skipped, 'out/a.png' exists (--overwrite replaces it)\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pyrdenoise: 4 files: 0 denoised, 2 skipped, 2 failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("out/a.png")), "kept");

  r = pyrdenoise("-s 5 --overwrite -o out/ a.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pyrdenoise: 'a.png' -> 'out/a.png' (sigma 5.00, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pyrdenoise: 1 file: 1 denoised, 0 skipped, 0 failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("out/a.png")), first);

  r = pyrdenoise("-s 5 --json --suffix=-nr -o out a.png b.jpg");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("out/a-nr.png")), first);
  EXPECT_TRUE(file_exists(dir.file("out/b-nr.jpg")));
  EXPECT_EQ(r.out.rfind("{\"input\":\"a.png\",\"output\":\"out/a-nr.png\",\"status\":\"denoised\",", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(",\"settings\":{\"clip_correction\":true,\"method\":\"best\",\"strength\":1,\"chroma\":1}}\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"summary\":{\"files\":2,\"denoised\":2,\"skipped\":0,\"failed\":0}}\n"),
            std::string::npos) << r.out;
  // the settings as given, whichever spelling gave them
  r = pyrdenoise("-q -s 5 --json --estimator map --strength 1.5 --chroma=2 --no-clip-correction -o set a.png");
  EXPECT_NE(r.out.find(",\"settings\":{\"clip_correction\":false,\"method\":\"map\",\"strength\":1.5,\"chroma\":2}}\n"),
            std::string::npos) << r.out;

  // two inputs with one name: the second is refused rather than overwriting the first
  ASSERT_EQ(testing_support::run(dir.path(), "mkdir sub && cp b.jpg sub/a.png").status, 0);
  r = pyrdenoise("-q -s 5 --overwrite -o out a.png sub/a.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pyrdenoise: 'sub/a.png': another INPUT of this run is also written to 'out/a.png'\n");
  EXPECT_EQ(read_file(dir.file("out/a.png")), first);
}

}  // namespace
