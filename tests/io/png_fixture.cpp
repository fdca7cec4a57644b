/*
 * Writes PNG files from interleaved integer samples and reads a header or a whole image back, with
 * libpng doing the encoding and decoding. The public functions open the file, create the libpng
 * structs and own the row buffers, then hand all of these to a helper that holds the setjmp point.
 * A libpng error jumps back into that helper, which returns false, so the caller destroys the
 * structs on success and failure alike. Samples go in pixel by pixel but come out of the reader
 * plane by plane as floats.
 */
#include "tests/io/png_fixture.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

namespace pyrclean {

namespace {

struct FileCloser {
  // The result of fclose is dropped here, so the writer flushes beforehand to learn of a failed
  // write.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Packs one row of samples at the given depth: 16-bit big-endian, below 8 bits most significant
// sample first, as PNG stores them.
std::vector<png_byte> pack_row(const uint16_t* s, size_t count, int depth) {
  std::vector<png_byte> row;
  if (depth == 16) {
    for (size_t i = 0; i < count; ++i) {
      row.push_back(static_cast<png_byte>(s[i] >> 8));
      row.push_back(static_cast<png_byte>(s[i] & 0xff));
    }
    return row;
  }
  const size_t per_byte = 8 / depth;
  // Rounds up so that a partly filled last byte is kept: 5 samples of 2 bits take (5 + 3) / 4 = 2
  // bytes. The zero fill matters because samples are OR-ed in.
  row.assign((count + per_byte - 1) / per_byte, 0);
  for (size_t i = 0; i < count; ++i) {
    // At depth 2 the shifts run 6, 4, 2, 0 within a byte; at depth 8 the shift is 0. Samples are
    // not masked, so each must fit in the depth or it spills into its neighbour's bits.
    const int shift = 8 - depth * static_cast<int>(i % per_byte + 1);
    row[i / per_byte] |= static_cast<png_byte>(s[i] << shift);
  }
  return row;
}

// The setjmp points of libpng's error return: nothing here needs destruction or survives a jump.
bool encode(png_structp png, png_infop info, FILE* file, const PngFixture& f,
            std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(f.width), static_cast<png_uint_32>(f.height),
               f.bit_depth, f.colour_type, f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!f.palette.empty())
    png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
  if (!f.trns_alpha.empty() || f.has_trns_colour)
    png_set_tRNS(png, info, f.trns_alpha.empty() ? nullptr : f.trns_alpha.data(),
                 f.has_trns_colour ? 1 : static_cast<int>(f.trns_alpha.size()),
                 f.has_trns_colour ? &f.trns_colour : nullptr);
  png_write_info(png, info);
  // Takes the rows of the full image even when interlaced; libpng picks the pixels of each Adam7
  // pass itself.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

// The header is filled only after png_read_info succeeds, so a file that is not a PNG leaves it
// unchanged.
bool decode_header(png_structp png, png_infop info, FILE* file, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bit_depth, &h->colour_type, &h->interlace,
               nullptr, nullptr);
  return true;
}

// Decodes the whole image into rows (the caller's buffers, so that a jump leaves nothing of
// this frame to destroy).
bool decode_samples(png_structp png, png_infop info, FILE* file, PngSamples* out,
                    std::vector<png_byte>& bytes, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  static const png_byte kTrns[] = "tRNS";
  // Must precede png_read_info, which would otherwise store tRNS and let the palette expansion add
  // an alpha channel. libpng takes five bytes per chunk name, the last being the string's
  // terminating zero.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTrns, 1);
  png_read_info(png, info);
  const int colour = png_get_color_type(png, info);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  png_set_interlace_handling(png);
  // Applies the transformations requested above to the info struct, so the channels, depth and row
  // size read next describe the decoded rows: a palette image reports 3 channels of 8 bits.
  png_read_update_info(png, info);
  out->nx = png_get_image_width(png, info);
  out->ny = png_get_image_height(png, info);
  out->nc = png_get_channels(png, info);
  out->depth = png_get_bit_depth(png, info);
  const size_t row = png_get_rowbytes(png, info);
  bytes.resize(row * out->ny);
  rows.resize(out->ny);
  for (size_t y = 0; y < out->ny; ++y) rows[y] = bytes.data() + y * row;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

size_t png_fixture_channels(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    // Grey and palette images both store one value per pixel.
    default: return 1;
  }
}

bool png_fixture_write(const std::string& path, const PngFixture& f) {
  const size_t per_row = f.width * png_fixture_channels(f.colour_type);
  // Guards the pointer arithmetic below, which would read past the samples if they were too few.
  if (f.samples.size() != per_row * f.height) return false;
  std::vector<std::vector<png_byte>> packed;
  std::vector<png_bytep> rows;
  for (size_t y = 0; y < f.height; ++y)
    packed.push_back(pack_row(f.samples.data() + y * per_row, per_row, f.bit_depth));
  // These pointers lead into the packed rows, which must stay alive and unresized until encoding
  // ends.
  for (auto& row : packed) rows.push_back(row.data());
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && encode(png, info, file.get(), f, rows) && std::fflush(file.get()) == 0;
  png_destroy_write_struct(&png, &info);
  return ok;
}

bool png_fixture_header(const std::string& path, PngHeader* h) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && decode_header(png, info, file.get(), h);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

PngSamples png_fixture_read(const std::string& path) {
  PngSamples result;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return result;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> bytes;
  std::vector<png_bytep> rows;
  const bool ok = info && decode_samples(png, info, file.get(), &result, bytes, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  // The samples are still empty here, though the dimensions may already be set if decoding failed
  // late.
  if (!ok) return result;
  const size_t plane = result.nx * result.ny, count = plane * result.nc;
  result.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // Joins the big-endian byte pair; dividing by 257 maps 65535 to exactly 255.
    const float v = result.depth == 16 ? static_cast<float>(((bytes[2 * i] << 8) | bytes[2 * i + 1]) / 257.0)
                                       : static_cast<float>(bytes[i]);
    // From interleaved to planar: with 3 channels and a plane of 4 pixels, i = 7 is channel 1 of
    // pixel 2 and goes to 1 * 4 + 2 = 6.
    result.samples[i % result.nc * plane + i / result.nc] = v;
  }
  return result;
}

}  // namespace pyrclean
