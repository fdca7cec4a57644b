// The PNG encoder at 16 bits: samples read at full precision (by libpng, png_fixture_read) on the
// 0-255 scale and encoded back at 16 bits store the very same samples; at 8 bits it writes what
// the 8-bit writer writes, and libpng reads 8-bit files as the module's reader does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "tests/io/png_fixture.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

// An image read by png_fixture_read, and whether it was read.
struct Read : PngSamples {
  bool ok = false;
};

Read read_depth(const std::string& path) {
  Read im;
  static_cast<PngSamples&>(im) = png_fixture_read(path);
  im.ok = !im.samples.empty();
  return im;
}

using testing_support::write_png_depth;

class IoPngDepth : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.file(name); }
  testing_support::ScratchDir scratch_;
};

// Every 16-bit colour type: the planar samples are the stored ones divided by 257, and writing
// them back at 16 bits stores the very same samples, in a 16-bit file of the same colour type.
TEST_F(IoPngDepth, SixteenBitFilesRoundTripExactly) {
  const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  for (size_t nc = 1; nc <= 4; ++nc) {
    SCOPED_TRACE(nc);
    PngFixture f;
    f.colour_type = types[nc - 1];
    f.bit_depth = 16;
    f.width = 256;
    f.height = 257;
    // every 16-bit value at least once, in a different place in every channel
    for (size_t i = 0; i < f.width * f.height * nc; ++i)
      f.samples.push_back(static_cast<uint16_t>((i * 40503u + nc) & 0xffff));
    ASSERT_TRUE(png_fixture_write(path("in.png"), f));

    const Read in = read_depth(path("in.png"));
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.depth, 16);
    ASSERT_EQ(in.nc, nc);
    const size_t plane = f.width * f.height;
    for (size_t p = 0; p < plane; ++p)
      for (size_t c = 0; c < nc; ++c)
        ASSERT_NEAR(in.samples[c * plane + p], f.samples[p * nc + c] / 257.0, 1e-4);

    ASSERT_EQ(write_png_depth(path("out.png"), in.samples.data(), in.nx, in.ny, in.nc, 16), 0);
    PngHeader h;
    ASSERT_TRUE(png_fixture_header(path("out.png"), &h));
    EXPECT_EQ(h.bit_depth, 16);
    EXPECT_EQ(h.colour_type, types[nc - 1]);
    EXPECT_EQ(h.interlace, PNG_INTERLACE_ADAM7);
    const Read out = read_depth(path("out.png"));
    EXPECT_EQ(out.depth, 16);
    EXPECT_EQ(out.samples, in.samples);
  }
}

TEST_F(IoPngDepth, SixteenBitQuantisationRoundsHalfUpAndClamps) {
  const struct {
    float value;
    float stored;  // as read back: the 16-bit sample / 257
  } cases[] = {{-3.2f, 0}, {NAN, 0}, {1.0f, 257}, {100.5f, 25829}, {255.0f, 65535},
               {300.0f, 65535}, {INFINITY, 65535}, {0.6f / 257.0f, 1}, {0.4f / 257.0f, 0}};
  std::vector<float> values;
  for (const auto& c : cases) values.push_back(c.value);
  ASSERT_EQ(write_png_depth(path("q.png"), values.data(), values.size(), 1, 1, 16), 0);
  const Read im = read_depth(path("q.png"));
  ASSERT_TRUE(im.ok);
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(im.samples[i], static_cast<float>(cases[i].stored / 257.0)) << cases[i].value;
}

// Files of 8 bits or less read by libpng exactly as io_png_read_f32 reads them, with depth 8;
// depth 8 encodes exactly what io_png_write_f32 writes.
TEST_F(IoPngDepth, EightBitAndLowerFilesAreTheEightBitReader) {
  const struct {
    int colour_type, depth;
    std::vector<uint16_t> stored;
  } cases[] = {{PNG_COLOR_TYPE_GRAY, 8, {0, 17, 255}},
               {PNG_COLOR_TYPE_GRAY, 2, {0, 1, 3}},
               {PNG_COLOR_TYPE_PALETTE, 8, {1, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    PngFixture f;
    f.colour_type = c.colour_type;
    f.bit_depth = c.depth;
    f.width = c.stored.size();
    f.height = 1;
    f.samples = c.stored;
    f.palette = {{10, 20, 30}, {200, 150, 100}};
    ASSERT_TRUE(png_fixture_write(path("a.png"), f));
    const Read im = read_depth(path("a.png"));
    ASSERT_TRUE(im.ok);
    EXPECT_EQ(im.depth, 8);
    const Image plain = io_png_read_f32(path("a.png").c_str());
    const size_t nx = plain.nx, ny = plain.ny, nc = plain.nc;
    EXPECT_EQ(im.nc, nc);
    EXPECT_EQ(im.samples, plain.samples);

    ASSERT_EQ(write_png_depth(path("d.png"), im.samples.data(), nx, ny, nc, 8), 0);
    ASSERT_EQ(io_png_write_f32(path("p.png").c_str(), im.samples.data(), nx, ny, nc), 0);
    EXPECT_EQ(testing_support::read_file(path("d.png")), testing_support::read_file(path("p.png")));
  }
}

TEST_F(IoPngDepth, RefusesOtherDepths) {
  const float one[1] = {1.0f};
  std::vector<unsigned char> png;
  for (int depth : {0, 1, 4, 12, 32}) {
    EXPECT_EQ(io_png_encode_f32_depth(one, 1, 1, 1, depth, &png), -1) << depth;
    EXPECT_EQ(write_png_depth(path("x.png"), one, 1, 1, 1, depth), -1) << depth;
  }
  EXPECT_NE(access(path("x.png").c_str(), F_OK), 0);
  ASSERT_EQ(write_png_depth(path("x.png"), one, 1, 1, 1, 16), 0);
  EXPECT_EQ(read_depth(path("x.png")).depth, 16);
}

}  // namespace
