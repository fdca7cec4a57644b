// io_png.cpp - PNG reading and writing through libpng; the contract is in io_png.h.
//
// libpng reports errors by long-jumping back to a setjmp point. The functions that hold that
// point (decode, encode) have no automatic objects with destructors, so a jump never skips one;
// every resource lives in a small owner object in the calling frame and is released by its
// destructor on every path.
#include "io/io_png.h"

#include <omp.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "io/png_deflate.h"
#include "plane/tasks.h"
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

// An interleaved 8-bit image as libpng reads it: ny rows of nx*nc bytes, stored contiguously,
// with the row pointer array libpng wants.
struct ByteImage {
  size_t nx = 0, ny = 0, nc = 0;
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

  // Sets samples for the current nx, ny, nc; false if the sample count is 0, overflows size_t
  // (also as bytes) or exceeds max_samples.
  bool fits(size_t max_samples) {
    size_t row_samples = 0, total_bytes = 0;
    return !__builtin_mul_overflow(nx, nc, &row_samples) &&
           !__builtin_mul_overflow(row_samples, ny, &samples) && samples != 0 &&
           samples <= max_samples &&
           !__builtin_mul_overflow(samples, 2 * sizeof(float), &total_bytes);
  }

  // Sizes the buffers for the current nx, ny and nc; false if the image does not fit (as fits) or
  // the memory cannot be had.
  bool allocate(size_t max_samples) {
    if (!fits(max_samples)) return false;
    const size_t row_bytes = nx * nc;
    bytes = static_cast<unsigned char*>(std::malloc(samples));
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
// samples keep their high byte, grey of 1, 2 or 4 bits is scaled to 0-255, palette entries
// become RGB.
bool decode(ReadState& s, size_t max_samples, ByteImage& image) {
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
  if (depth == 16) png_set_strip_16(s.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);

  image.nx = png_get_image_width(s.png, s.info);
  image.ny = png_get_image_height(s.png, s.info);
  image.nc = png_get_channels(s.png, s.info);
  if (png_get_bit_depth(s.png, s.info) != 8 ||
      png_get_rowbytes(s.png, s.info) != image.nx * image.nc)
    return read_failed(kCorrupt);
  if (!image.fits(max_samples)) return read_failed(kTooLarge);
  if (!image.allocate(max_samples)) return read_failed(kNoMemory);
  png_read_image(s.png, image.rows);
  png_read_end(s.png, nullptr);
  return true;
}

// Decodes fname ("-" = standard input) into image. On failure image may hold the sizes read
// from the header.
bool io_png_read_raw(const char* fname, size_t max_samples, ByteImage& image) {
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
  return decode(s, max_samples, image);
}

// Reads fname into a planar float image of the 8-bit samples. On failure no samples; the size
// fields hold what the header said.
Image read_planar(const char* fname, size_t max_samples) {
  Image result;
  if (!fname) return result;
  t_read_failure = "";
  ByteImage image;
  const bool ok = io_png_read_raw(fname, max_samples, image);
  result.nx = image.nx;
  result.ny = image.ny;
  result.nc = image.nc;
  if (!ok) return result;
  try {
    result.samples.resize(image.samples);
  } catch (const std::bad_alloc&) {
    read_failed(kNoMemory);
    return result;
  }
  for_each_sample(image, [&](size_t planar, size_t interleaved) {
    result.samples[planar] = static_cast<float>(image.bytes[interleaved]);
  });
  return result;
}

// Quantises a planar float image to 8 or 16 bits and encodes it (Adam7) into png.
int encode_planar(const float* data, size_t nx, size_t ny, size_t nc, int depth,
                  std::vector<unsigned char>* png) {
  if (!data || !png || nc < 1 || nc > 4 || nx == 0 || ny == 0 || nx > PNG_UINT_31_MAX ||
      ny > PNG_UINT_31_MAX || (depth != 8 && depth != 16)) {
    errno = EINVAL;
    return -1;
  }
  size_t row = 0, samples = 0, total = 0;
  if (__builtin_mul_overflow(nx, nc, &row) || __builtin_mul_overflow(row, ny, &samples) ||
      __builtin_mul_overflow(samples, 2 * sizeof(float), &total)) {
    errno = EINVAL;
    return -1;
  }
  PngFormat format;
  format.width = nx;
  format.height = ny;
  format.channels = nc;
  format.depth = depth;
  format.interlace = true;
  PngEncoder encoder(format);
  const size_t plane = nx * ny;
  // Interleaved rows a band at a time, so that the quantised copy stays small.
  const size_t band = std::max<size_t>(1, (size_t{1} << 20) / row);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> words;
  for (size_t y0 = 0; y0 < ny; y0 += band) {
    const size_t rows = std::min(band, ny - y0);
    if (depth == 8) bytes.resize(rows * row); else words.resize(rows * row);
    for (size_t c = 0; c < nc; ++c)
      for (size_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < nx; ++x) {
          const float v = data[c * plane + (y0 + y) * nx + x];
          const size_t at = (y * nx + x) * nc + c;
          if (depth == 8) bytes[at] = quantise8(v); else words[at] = quantise16(v);
        }
    encoder.add_rows(depth == 8 ? static_cast<const void*>(bytes.data()) : words.data(), rows);
  }
  *png = encoder.finish();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Adam7's passes: first column, first row, column step, row step.
constexpr size_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
// Rows a filtering task takes.
constexpr size_t kTaskRows = 16;

void append_be32(std::vector<unsigned char>* out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  out->insert(out->end(), b, b + 4);
}

void append_chunk(std::vector<unsigned char>* png, const char* type, const unsigned char* data,
                  size_t size) {
  append_be32(png, static_cast<std::uint32_t>(size));
  const size_t at = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data, data + size);
  append_be32(png, static_cast<std::uint32_t>(crc32_z(0, png->data() + at, size + 4)));
}

// The pixels of a pass along a side of `side` pixels, from `first` in steps of `step` (all of
// them without interlacing).
size_t pass_side(size_t side, size_t first, size_t step, bool interlace) {
  if (!interlace) return side;
  return side > first ? (side - first + step - 1) / step : 0;
}

// Paeth's predictor of a byte from the one to its left (a), above (b) and above-left (c).
inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One filter type applied to bytes [x0, x1) of a row (prior: the row above, zeros for the first
// row of the image or pass; bpp: bytes a pixel) into out[x0, x1).
void apply_filter(int type, const unsigned char* row, const unsigned char* prior, size_t x0,
                  size_t x1, size_t bpp, unsigned char* out) {
  const size_t lead = std::min(std::max(x0, bpp), x1);  // bytes before it have nothing to their left
  switch (type) {
    case 0:
      std::memcpy(out + x0, row + x0, x1 - x0);
      break;
    case 1:
      for (size_t x = x0; x < lead; ++x) out[x] = row[x];
      for (size_t x = lead; x < x1; ++x) out[x] = static_cast<unsigned char>(row[x] - row[x - bpp]);
      break;
    case 2:
      for (size_t x = x0; x < x1; ++x) out[x] = static_cast<unsigned char>(row[x] - prior[x]);
      break;
    case 3:
      for (size_t x = x0; x < lead; ++x) out[x] = static_cast<unsigned char>(row[x] - (prior[x] >> 1));
      for (size_t x = lead; x < x1; ++x)
        out[x] = static_cast<unsigned char>(row[x] - ((row[x - bpp] + prior[x]) >> 1));
      break;
    default:
      for (size_t x = x0; x < lead; ++x) out[x] = static_cast<unsigned char>(row[x] - prior[x]);
      for (size_t x = lead; x < x1; ++x)
        out[x] = static_cast<unsigned char>(row[x] - paeth(row[x - bpp], prior[x], prior[x - bpp]));
      break;
  }
}

// The sum of magnitudes of n bytes taken as signed (n at most a block: the sum fits 32 bits).
std::uint32_t magnitudes(const unsigned char* bytes, size_t n) {
  std::uint32_t sum = 0;
  for (size_t x = 0; x < n; ++x) {
    const int v = static_cast<signed char>(bytes[x]);
    sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Filters a row into out (its type byte, then n bytes): of the five filter types, the one whose
// bytes, taken as signed, have the least sum of magnitudes (the lowest type on ties), as libpng
// chooses by default. A type is given up a block at a time once its sum reaches the best one.
// trial: room for n bytes.
void filter_row(const unsigned char* row, const unsigned char* prior, size_t n, size_t bpp,
                unsigned char* trial, unsigned char* out) {
  constexpr size_t kBlock = 512;
  std::uint64_t best = UINT64_MAX;
  unsigned char* kept = out + 1;  // the best type's bytes so far
  unsigned char* candidate = trial;
  for (int type = 0; type < 5; ++type) {
    std::uint64_t sum = 0;
    for (size_t x = 0; x < n && sum < best; x += kBlock) {
      const size_t end = std::min(n, x + kBlock);
      apply_filter(type, row, prior, x, end, bpp, candidate);
      sum += magnitudes(candidate + x, end - x);
    }
    if (sum >= best) continue;
    best = sum;
    out[0] = static_cast<unsigned char>(type);
    std::swap(kept, candidate);
  }
  if (kept != out + 1) std::memcpy(out + 1, kept, n);
}

}  // namespace

PngEncoder::PngEncoder(const PngFormat& format) : format_(format) {
  if (format.channels < 1 || format.channels > 4 || (format.depth != 8 && format.depth != 16) ||
      format.width == 0 || format.height == 0 || format.width > PNG_UINT_31_MAX ||
      format.height > PNG_UINT_31_MAX)
    throw std::invalid_argument("a PNG of 1 to 4 channels of 8 or 16 bits, sides 1 to 2^31-1");
  pixel_bytes_ = format.channels * static_cast<size_t>(format.depth / 8);
  size_t image_bytes = 0;
  if (__builtin_mul_overflow(format.width, pixel_bytes_, &row_bytes_) ||
      __builtin_mul_overflow(row_bytes_, format.height, &image_bytes))
    throw std::invalid_argument("a PNG image beyond the address space");
  std::uint64_t data = 0;
  for (const auto& p : kPasses) {
    const size_t width = pass_side(format.width, p[0], p[2], format.interlace);
    const size_t height = pass_side(format.height, p[1], p[3], format.interlace);
    data += width == 0 ? 0 : std::uint64_t(height) * (1 + width * pixel_bytes_);
    if (!format.interlace) break;
  }
  deflater_.reset(new PngDeflater(data));
  prior_.assign(row_bytes_, 0);
  if (format.interlace) raw_.reserve(image_bytes);
}

PngEncoder::~PngEncoder() = default;

// The rows of a strip or pass (rows x n bytes, prior above the first) filtered on the plain
// threads into out (rows x (1 + n) bytes), a few rows a task.
void PngEncoder::filter_rows(const unsigned char* raw, size_t rows, size_t n,
                             const unsigned char* prior, std::vector<unsigned char>* out) const {
  out->resize(rows * (1 + n));
  const int tasks = static_cast<int>((rows + kTaskRows - 1) / kTaskRows);
  const int team = std::min(tasks, omp_get_max_threads());
  run_tasks(tasks, team, [&](int k) {
    std::vector<unsigned char> trial(n);
    for (size_t r = size_t(k) * kTaskRows; r < std::min(rows, size_t(k + 1) * kTaskRows); ++r)
      filter_row(raw + r * n, r == 0 ? prior : raw + (r - 1) * n, n, pixel_bytes_, trial.data(),
                 out->data() + r * (1 + n));
  });
}

void PngEncoder::add_rows(const void* samples, size_t count) {
  if (count > format_.height - next_row_) throw std::out_of_range("rows beyond the PNG image");
  // The rows as PNG stores them: 16-bit samples most significant byte first.
  std::vector<unsigned char> strip(count * row_bytes_);
  if (format_.depth == 8) {
    std::memcpy(strip.data(), samples, strip.size());
  } else {
    const std::uint16_t* words = static_cast<const std::uint16_t*>(samples);
    for (size_t i = 0; i < strip.size() / 2; ++i) {
      strip[2 * i] = static_cast<unsigned char>(words[i] >> 8);
      strip[2 * i + 1] = static_cast<unsigned char>(words[i] & 0xff);
    }
  }
  next_row_ += count;
  if (format_.interlace) {  // the passes need the whole image: filtered at finish
    raw_.insert(raw_.end(), strip.begin(), strip.end());
    return;
  }
  std::vector<unsigned char> filtered;
  filter_rows(strip.data(), count, row_bytes_, prior_.data(), &filtered);
  if (count > 0) std::memcpy(prior_.data(), strip.data() + (count - 1) * row_bytes_, row_bytes_);
  deflater_->add(filtered.data(), filtered.size());
  if (next_row_ < format_.height) deflater_->deflate_taken();
}

std::vector<unsigned char> PngEncoder::finish() {
  if (next_row_ != format_.height) throw std::logic_error("a PNG finished before all its rows");
  if (format_.interlace) {
    std::vector<unsigned char> pass_rows, filtered;
    for (const auto& p : kPasses) {
      const size_t width = pass_side(format_.width, p[0], p[2], true);
      const size_t height = pass_side(format_.height, p[1], p[3], true);
      if (width == 0 || height == 0) continue;
      const size_t n = width * pixel_bytes_;
      pass_rows.resize(height * n);
      const int tasks = static_cast<int>((height + kTaskRows - 1) / kTaskRows);
      run_tasks(tasks, std::min(tasks, omp_get_max_threads()), [&](int k) {
        for (size_t j = size_t(k) * kTaskRows; j < std::min(height, size_t(k + 1) * kTaskRows); ++j)
          for (size_t i = 0; i < width; ++i)
            std::memcpy(&pass_rows[j * n + i * pixel_bytes_],
                        &raw_[(p[1] + j * p[3]) * row_bytes_ + (p[0] + i * p[2]) * pixel_bytes_], pixel_bytes_);
      });
      const std::vector<unsigned char> zeros(n, 0);
      filter_rows(pass_rows.data(), height, n, zeros.data(), &filtered);
      deflater_->add(filtered.data(), filtered.size());
      deflater_->deflate_taken();
    }
    std::vector<unsigned char>().swap(raw_);
  }
  static const unsigned char kColourTypes[] = {0, 4, 2, 6};  // grey, grey+alpha, RGB, RGBA
  std::vector<unsigned char> png(kSignature, kSignature + sizeof kSignature), header;
  append_be32(&header, static_cast<std::uint32_t>(format_.width));
  append_be32(&header, static_cast<std::uint32_t>(format_.height));
  header.insert(header.end(), {static_cast<unsigned char>(format_.depth), kColourTypes[format_.channels - 1],
                               0, 0, static_cast<unsigned char>(format_.interlace ? 1 : 0)});
  append_chunk(&png, "IHDR", header.data(), header.size());
  png.insert(png.end(), format_.before_data.begin(), format_.before_data.end());
  deflater_->finish(&png);
  png.insert(png.end(), format_.after_data.begin(), format_.after_data.end());
  append_chunk(&png, "IEND", nullptr, 0);
  return png;
}

const char* io_png_read_failure() { return t_read_failure; }

Image io_png_read_f32(const char* fname, size_t max_samples) {
  return read_planar(fname, max_samples);
}

int io_png_write_f32(const char* fname, const float* data, size_t nx, size_t ny, size_t nc) {
  if (!fname) return -1;
  try {
    std::vector<unsigned char> png;
    if (encode_planar(data, nx, ny, nc, 8, &png) != 0) return -1;
    return io_write_file(fname, png.data(), png.size());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int io_png_encode_f32_depth(const float* data, size_t nx, size_t ny, size_t nc, int depth,
                            std::vector<unsigned char>* png) {
  try {
    return encode_planar(data, nx, ny, nc, depth, png);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;  // the caller reports errno: an allocation may fail without setting it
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
