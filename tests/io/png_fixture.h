// png_fixture.h - writes test PNGs of any colour type, bit depth and interlacing with libpng,
// independently of the module under test, and reads back a file's header.
#ifndef PYRCLEAN_TESTS_IO_PNG_FIXTURE_H
#define PYRCLEAN_TESTS_IO_PNG_FIXTURE_H

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrclean {

struct PngFixture {
  int colour_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  bool interlaced = false;
  size_t width = 0, height = 0;
  // Interleaved samples at the file's bit depth (palette indices for palette images).
  std::vector<uint16_t> samples;
  std::vector<png_color> palette;
  // tRNS: alpha per palette entry for palette images, else the single transparent colour.
  std::vector<png_byte> trns_alpha;
  bool has_trns_colour = false;
  png_color_16 trns_colour{};
};

// Channels stored per pixel for a PNG colour type.
size_t png_fixture_channels(int colour_type);

// Writes the fixture as a PNG file; false on any failure.
bool png_fixture_write(const std::string& path, const PngFixture& f);

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, interlace = -1;
};

// Reads the IHDR of a PNG file; false if it is not one.
bool png_fixture_header(const std::string& path, PngHeader* header);

// A PNG's samples as libpng decodes them at their full precision, planar on the 0-255 scale (as
// io_png's Image): a 16-bit sample s is float(s / 257.0), grey of 1, 2 or 4 bits is scaled to
// 0-255, palette entries become RGB, transparency never becomes an alpha channel.
struct PngSamples {
  size_t nx = 0, ny = 0, nc = 0;
  int depth = 8;               // bits per sample as decoded: 8 or 16
  std::vector<float> samples;  // empty when the file could not be read
};
PngSamples png_fixture_read(const std::string& path);

}  // namespace pyrclean

#endif
