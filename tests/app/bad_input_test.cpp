// Broken and hostile input, unwritable destinations: every case ends with its message and exit
// status, never with a crash or a hang, and the input file is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

using testing_support::quote;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Offset of the first chunk of the given type in a PNG (its length field).
std::size_t chunk_at(const std::string& png, const char* type) {
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::uint32_t length = (static_cast<unsigned char>(png[at]) << 24) |
                                 (static_cast<unsigned char>(png[at + 1]) << 16) |
                                 (static_cast<unsigned char>(png[at + 2]) << 8) |
                                 static_cast<unsigned char>(png[at + 3]);
    if (png.compare(at + 4, 4, type) == 0) return at;
    at += 12 + length;
  }
  return std::string::npos;
}

// The same image with a header that claims width x height, its CRC recomputed.
std::string with_size(std::string png, std::uint32_t width, std::uint32_t height) {
  const std::size_t ihdr = chunk_at(png, "IHDR");
  png.replace(ihdr + 8, 8, be32(width) + be32(height));
  png.replace(ihdr + 8 + 13, 4, be32(crc32(png.substr(ihdr + 4, 17))));
  return png;
}

// A folder nobody can create files in: a read-only folder, or /proc for root, who ignores modes.
std::string unwritable_folder(const ScratchDir& dir) {
  if (geteuid() == 0) return "/proc";
  const std::string ro = dir.file("read-only");
  mkdir(ro.c_str(), 0555);
  return ro;
}

TEST(BadInput, EveryCaseEndsWithItsMessage) {
  ScratchDir dir;
  testing_support::write_png(dir.file("good.png"), testing_support::test_image(40, 30, 1), 40, 30, 1);
  const std::string good = read_file(dir.file("good.png"));
  std::string badCrc = good;
  const std::size_t idat = chunk_at(badCrc, "IDAT");
  const std::size_t idatLength = (static_cast<unsigned char>(good[idat + 2]) << 8) | static_cast<unsigned char>(good[idat + 3]);
  badCrc[idat + 8 + idatLength + 3] ^= 0x5a;
  write_file(dir.file("truncated.png"), good.substr(0, good.size() / 2));
  write_file(dir.file("bad-crc.png"), badCrc);
  write_file(dir.file("huge.png"), with_size(good, 100000, 100000));
  write_file(dir.file("empty.png"), "");
  write_file(dir.file("text.png"), "this is not an image\n");
  write_file(dir.file("trailing.png"), good + "trailing bytes after the end");
  mkdir(dir.file("folder.png").c_str(), 0755);
  const std::string noWrite = unwritable_folder(dir);

  const std::string exe = "timeout 120 " + quote(PYRCLEAN_EXE);
  const std::string outputs = " 10 den.png noisy.png diff.png 1";
  const struct {
    const char* name;
    std::string command;
    int status;
    const char* message;  // the start of the last line of standard output; empty: no message
  } cases[] = {
      {"truncated PNG", exe + " truncated.png" + outputs, 1,
       "Error! Unable to read input image: Truncated or corrupt PNG data"},
      {"wrong CRC", exe + " bad-crc.png" + outputs, 1,
       "Error! Unable to read input image: Truncated or corrupt PNG data"},
      {"header claiming 100000 x 100000", exe + " huge.png" + outputs, 1, "Error! Input image is too large"},
      {"zero-byte file", exe + " empty.png" + outputs, 1, "Error! Unable to read input image: Not a PNG file"},
      {"directory as input", exe + " folder.png" + outputs, 1, "Error! Unable to read input image: Is a directory"},
      {"text file named like a PNG", exe + " text.png" + outputs, 1,
       "Error! Unable to read input image: Not a PNG file"},
      {"unwritable output folder", exe + " good.png 10 den.png " + quote(noWrite + "/noisy.png") + " diff.png 0", 1,
       "Error! Unable to write noisy image"},
      {"a file used as a folder", exe + " good.png 10 good.png/den.png noisy.png diff.png 0", 1,
       "Error! Unable to write output denoised image: Not a directory"},
      {"/dev/full as an output", exe + " good.png 10 /dev/full noisy.png diff.png 0", 1,
       "Error! Unable to write output denoised image: No space left on device"},
      {"bytes appended after the end", exe + " trailing.png" + outputs, 0, ""},
      {"read-only working folder: the report file is skipped",
       "cd " + quote(noWrite) + " && " + exe + " " + quote(dir.file("good.png")) + " 10 " +
           quote(dir.file("den.png")) + " " + quote(dir.file("noisy.png")) + " " + quote(dir.file("diff.png")) + " 1",
       0, ""},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(dir.file("good.png"));
    const RunResult r = testing_support::run(dir.path(), c.command, "PYRCLEAN_SEED=1 ");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    if (*c.message) {
      const std::size_t lastLine = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
      const std::string last = lastLine == std::string::npos ? r.out : r.out.substr(lastLine + 1);
      EXPECT_EQ(last.rfind(c.message, 0), 0u) << c.name << ": " << r.out;
    } else {
      EXPECT_NE(r.out.find("PSNR="), std::string::npos) << c.name << ": " << r.out;
    }
    EXPECT_EQ(read_file(dir.file("good.png")), before) << c.name;
    for (const char* name : {"den.png", "noisy.png", "diff.png"}) std::remove(dir.file(name).c_str());
  }
  EXPECT_FALSE(testing_support::file_exists("/proc/noisy.png"));
}

// Under a 600 MB address-space limit a 20000 x 20000 header is refused before the image is
// read, and a 1500 x 1500 image (about 750 MB of working memory) once it is read, before the run
// allocates, each with the figures; no output is written. A 512 x 512 image runs. AddressSanitizer reserves terabytes of address space, so
// the limit cannot be set in that build.
TEST(BadInput, ImagesBeyondTheMemoryLeftAreRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#endif
  ScratchDir dir;
  testing_support::write_png(dir.file("good.png"), testing_support::test_image(40, 30, 1), 40, 30, 1);
  write_file(dir.file("big.png"), with_size(read_file(dir.file("good.png")), 20000, 20000));
  testing_support::write_png(dir.file("wide.png"), testing_support::test_image(1500, 1500, 1), 1500, 1500, 1);
  for (const char* input : {"big.png", "wide.png"}) {
    const RunResult r = testing_support::run(
        dir.path(), "ulimit -v 600000 && " + quote(PYRCLEAN_EXE) + " " + input + " 10 den.png noisy.png diff.png 1");
    EXPECT_EQ(r.status, 1) << input;
    // The figures: what the run needs, and what the limit of 614 MB leaves, less.
    unsigned long needed = 0, available = 0;
    char end = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str(),
                          "Error! Input image is too large for the available memory: denoising it "
                          "needs about %lu MB, %lu MB are available%c", &needed, &available, &end), 3)
        << input << ": " << r.out;
    EXPECT_EQ(end, '\n') << r.out;
    EXPECT_LE(available, 614u) << r.out;
    EXPECT_GT(needed, available) << r.out;
    EXPECT_FALSE(testing_support::file_exists(dir.file("noisy.png"))) << input;
  }
  // An image that fits is denoised under the same limit, on 8 threads: their heap arenas and
  // stacks must not eat the limit.
  testing_support::write_png(dir.file("fits.png"), testing_support::test_image(512, 512, 1), 512, 512, 1);
  const RunResult r = testing_support::run(
      dir.path(), "ulimit -v 600000 && ulimit -s 8192 && OMP_NUM_THREADS=8 " + quote(PYRCLEAN_EXE) +
                      " fits.png 10 den.png noisy.png diff.png 0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(testing_support::file_exists(dir.file("diff.png")));
}

}  // namespace
