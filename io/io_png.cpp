// io_png.cpp - PNG reading and writing through libpng; the contract is in io_png.h.
//
// libpng reports errors by long-jumping back to a setjmp point. The functions that hold that
// point (decode, encode) have no automatic objects with destructors, so a jump never skips one;
// every resource lives in a small owner object in the calling frame and is released by its
// destructor on every path.
#include "io/io_png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "io/png_callbacks.h"
#include "plane/quantise.h"

namespace pyrclean {

namespace {

constexpr size_t kSigBytes = 4;

// Both handlers are silent. The error handler must not return (libpng would then print through
// its default handler): it jumps straight back to the setjmp point of the call in progress.
// The error handler also notes whether libpng ran out of memory, so that a reader can tell that
// from a corrupt file.
thread_local bool t_png_out_of_memory = false;
void silent_error(png_structp png, png_const_charp message) {
  t_png_out_of_memory = std::strstr(message, "memory") != nullptr;
  png_longjmp(png, 1);
}
void silent_warning(png_structp, png_const_charp) {}

bool is_std_stream(const char* fname) { return std::strcmp(fname, "-") == 0; }

// Why the last read on this thread failed (io_png_read_failure); false, for a short return.
constexpr const char* kNotPng = "Not a PNG file";
constexpr const char* kCorrupt = "Truncated or corrupt PNG data";
constexpr const char* kTooLarge = "Too large";
constexpr const char* kNoMemory = "Not enough memory";
thread_local const char* t_read_failure = "";
bool read_failed(const char* why) {
  t_read_failure = why;
  return false;
}

// An interleaved image as libpng reads and writes it: ny rows of nx*nc samples of 1 byte (8-bit)
// or 2 bytes (16-bit, most significant byte first), stored contiguously, with the row pointer
// array libpng wants.
struct ByteImage {
  size_t nx = 0, ny = 0, nc = 0;
  size_t sample_bytes = 1;
  size_t samples = 0;
  unsigned char* bytes = nullptr;
  png_bytep* rows = nullptr;

  ByteImage() = default;
  ByteImage(const ByteImage&) = delete;
  ByteImage& operator=(const ByteImage&) = delete;
  ~ByteImage() {
    std::free(bytes);
    std::free(rows);
  }

  int bit_depth() const { return static_cast<int>(8 * sample_bytes); }

  // Sample i in interleaved order.
  unsigned get(size_t i) const {
    if (sample_bytes == 1) return bytes[i];
    return (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  void put(size_t i, unsigned v) {
    if (sample_bytes == 1) {
      bytes[i] = static_cast<unsigned char>(v);
      return;
    }
    bytes[2 * i] = static_cast<unsigned char>(v >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
  }

  // Sets samples for the current nx, ny, nc; false if the sample count is 0, overflows size_t
  // (also as bytes) or exceeds max_samples.
  bool fits(size_t max_samples) {
    size_t row_samples = 0, total_bytes = 0;
    return !__builtin_mul_overflow(nx, nc, &row_samples) &&
           !__builtin_mul_overflow(row_samples, ny, &samples) && samples != 0 &&
           samples <= max_samples &&
           !__builtin_mul_overflow(samples, 2 * sizeof(float), &total_bytes);
  }

  // Sizes the buffers for the current nx, ny, nc and sample_bytes; false if the image does not
  // fit (as fits) or the memory cannot be had.
  bool allocate(size_t max_samples) {
    if (!fits(max_samples)) return false;
    const size_t row_bytes = nx * nc * sample_bytes, total_bytes = samples * sample_bytes;
    bytes = static_cast<unsigned char*>(std::malloc(total_bytes));
    rows = static_cast<png_bytep*>(std::calloc(ny, sizeof(png_bytep)));
    if (!bytes || !rows) return false;
    for (size_t y = 0; y < ny; ++y) rows[y] = bytes + y * row_bytes;
    return true;
  }
};

// Visits every sample once as (planar index, interleaved index), channel by channel, each
// channel row by row.
template <class Visit>
void for_each_sample(const ByteImage& image, Visit visit) {
  const size_t plane = image.nx * image.ny;
  for (size_t c = 0; c < image.nc; ++c)
    for (size_t y = 0; y < image.ny; ++y)
      for (size_t x = 0; x < image.nx; ++x)
        visit(c * plane + y * image.nx + x, (y * image.nx + x) * image.nc + c);
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadState {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;

  ReadState() = default;
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState() {
    png_destroy_read_struct(&png, &info, nullptr);
    if (file && file != stdin) std::fclose(file);
  }
};

// Only the critical chunks are decoded: every ancillary chunk (transparency, gamma, colour
// profiles, text, ...) is skipped unread. None of them changes the samples this reader returns,
// and skipping them means a chunk whose length field claims gigabytes, or a compressed text or
// profile chunk, costs no memory. Without tRNS, transparency never becomes an alpha channel.
// The transforms then give 8-bit samples with 1 to 4 channels from every kind of PNG: 16-bit
// samples keep their high byte (or, with keep16, all 16 bits), grey of 1, 2 or 4 bits is scaled
// to 0-255, palette entries become RGB.
bool decode(ReadState& s, size_t max_samples, bool keep16, ByteImage& image) {
  if (setjmp(png_jmpbuf(s.png))) return read_failed(t_png_out_of_memory ? kNoMemory : kCorrupt);
  png_init_io(s.png, s.file);
  png_set_sig_bytes(s.png, static_cast<int>(kSigBytes));
  // Any side the format allows (libpng refuses more than a million by default); the size is
  // checked against max_samples right after the header, before libpng allocates its rows.
  png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  static const png_byte kTrns[] = "tRNS";
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);  // all but tRNS
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kTrns, 1);
  png_read_info(s.png, s.info);

  const int colour = png_get_color_type(s.png, s.info);
  image.nx = png_get_image_width(s.png, s.info);
  image.ny = png_get_image_height(s.png, s.info);
  image.nc = colour == PNG_COLOR_TYPE_PALETTE ? 3 : png_get_channels(s.png, s.info);
  if (!image.fits(max_samples)) return read_failed(kTooLarge);
  const int depth = png_get_bit_depth(s.png, s.info);
  if (depth == 16 && !keep16) png_set_strip_16(s.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);

  image.nx = png_get_image_width(s.png, s.info);
  image.ny = png_get_image_height(s.png, s.info);
  image.nc = png_get_channels(s.png, s.info);
  image.sample_bytes = depth == 16 && keep16 ? 2 : 1;
  if (png_get_bit_depth(s.png, s.info) != image.bit_depth() ||
      png_get_rowbytes(s.png, s.info) != image.nx * image.nc * image.sample_bytes)
    return read_failed(kCorrupt);
  if (!image.fits(max_samples)) return read_failed(kTooLarge);
  if (!image.allocate(max_samples)) return read_failed(kNoMemory);
  png_read_image(s.png, image.rows);
  png_read_end(s.png, nullptr);
  return true;
}

// Decodes fname ("-" = standard input) into image. On failure image may hold the sizes read
// from the header.
bool io_png_read_raw(const char* fname, size_t max_samples, bool keep16, ByteImage& image) {
  ReadState s;
  s.file = is_std_stream(fname) ? stdin : std::fopen(fname, "rb");
  if (!s.file) return read_failed(std::strerror(errno));

  png_byte sig[kSigBytes];
  if (std::fread(sig, 1, kSigBytes, s.file) != kSigBytes)
    return read_failed(std::ferror(s.file) ? std::strerror(errno) : kNotPng);
  if (png_sig_cmp(sig, 0, kSigBytes) != 0) return read_failed(kNotPng);

  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  if (!s.png) return read_failed(kNoMemory);
  s.info = png_create_info_struct(s.png);
  if (!s.info) return read_failed(kNoMemory);
  return decode(s, max_samples, keep16, image);
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;

  WriteState() = default;
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;
  ~WriteState() { png_destroy_write_struct(&png, &info); }
};

bool encode(WriteState& s, std::vector<unsigned char>* png, const ByteImage& image, int colour) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, png, png_append_bytes, png_no_flush);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.nx),
               static_cast<png_uint_32>(image.ny), image.bit_depth(), colour, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(s.png, s.info);
  png_write_image(s.png, image.rows);
  png_write_end(s.png, s.info);
  return true;
}

// Encodes image (1 to 4 channels, sides that fit 31 bits, 8 or 16 bits) into png.
int io_png_encode_raw(const ByteImage& image, std::vector<unsigned char>* png) {
  static const int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  WriteState s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  errno = ENOMEM;
  if (!s.png) return -1;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return -1;
  png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // any side the format allows
  png->clear();
  if (encode(s, png, image, kColourTypes[image.nc - 1])) return 0;
  errno = ENOMEM;  // libpng reports nothing else while encoding into memory
  return -1;
}

// Reads fname into a planar float image: 8-bit samples as they are, 16-bit ones (with keep16)
// divided by 257. On failure no samples; the size fields hold what the header said.
Image read_planar(const char* fname, size_t max_samples, bool keep16) {
  Image result;
  if (!fname) return result;
  t_read_failure = "";
  ByteImage image;
  const bool ok = io_png_read_raw(fname, max_samples, keep16, image);
  result.nx = image.nx;
  result.ny = image.ny;
  result.nc = image.nc;
  result.depth = image.bit_depth();
  if (!ok) return result;
  try {
    result.samples.resize(image.samples);
  } catch (const std::bad_alloc&) {
    read_failed(kNoMemory);
    return result;
  }
  const bool wide = image.sample_bytes == 2;
  for_each_sample(image, [&](size_t planar, size_t interleaved) {
    const unsigned v = image.get(interleaved);
    result.samples[planar] = wide ? static_cast<float>(v / 257.0) : static_cast<float>(v);
  });
  return result;
}

// Quantises a planar float image to 8 or 16 bits and encodes it into png.
int encode_planar(const float* data, size_t nx, size_t ny, size_t nc, int depth,
                  std::vector<unsigned char>* png) {
  if (!data || !png || nc < 1 || nc > 4 || nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX ||
      (depth != 8 && depth != 16)) {
    errno = EINVAL;
    return -1;
  }
  ByteImage image;
  image.nx = nx;
  image.ny = ny;
  image.nc = nc;
  image.sample_bytes = depth == 16 ? 2 : 1;
  if (!image.allocate(SIZE_MAX)) {
    errno = ENOMEM;
    return -1;
  }
  for_each_sample(image, [&](size_t planar, size_t interleaved) {
    const float v = data[planar];
    image.put(interleaved, depth == 16 ? quantise16(v) : quantise8(v));
  });
  return io_png_encode_raw(image, png);
}

int write_planar(const char* fname, const float* data, size_t nx, size_t ny, size_t nc,
                 int depth) {
  if (!fname) return -1;
  try {
    std::vector<unsigned char> png;
    if (encode_planar(data, nx, ny, nc, depth, &png) != 0) return -1;
    return io_write_file(fname, png.data(), png.size());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace

const char* io_png_read_failure() { return t_read_failure; }

Image io_png_read_f32(const char* fname, size_t max_samples) {
  return read_planar(fname, max_samples, false);
}

int io_png_write_f32(const char* fname, const float* data, size_t nx, size_t ny, size_t nc) {
  return write_planar(fname, data, nx, ny, nc, 8);
}

Image io_png_read_f32_depth(const char* fname, size_t max_samples) {
  return read_planar(fname, max_samples, true);
}

int io_png_write_f32_depth(const char* fname, const float* data, size_t nx, size_t ny, size_t nc,
                           int depth) {
  return write_planar(fname, data, nx, ny, nc, depth);
}

int io_png_encode_f32_depth(const float* data, size_t nx, size_t ny, size_t nc, int depth,
                            std::vector<unsigned char>* png) {
  try {
    return encode_planar(data, nx, ny, nc, depth, png);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int io_write_file(const char* fname, const unsigned char* bytes, size_t size) {
  if (!fname || (!bytes && size > 0)) {
    errno = EINVAL;
    return -1;
  }
  try {
    OutputFile out;
    return out.open(fname) && out.write(bytes, size) && out.finish() && out.commit() ? 0 : -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace pyrclean
