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

}  // namespace pyrclean

#endif
