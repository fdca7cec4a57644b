// png_interlace.cpp - Adam7 re-encoding through libpng; the contract is in png_interlace.h.
//
// The chunks are walked by hand: the header and the image data are decoded by libpng and
// encoded again interlaced, every ancillary chunk is copied as it stands. As in io_png.cpp the
// frames that hold libpng's setjmp point own nothing with a destructor.
#include "io/png_interlace.h"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "io/png_callbacks.h"

namespace pyrclean {

namespace {

struct Chunk {
  std::string name;
  const unsigned char* data;
  std::uint32_t length;
};

// Silent handlers; the error handler jumps back to the setjmp point of the call in progress.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

struct Source {
  const std::vector<unsigned char>* bytes;
  std::size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (s->pos + length > s->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, s->bytes->data() + s->pos, length);
  s->pos += length;
}

struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Decoder() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct Encoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Encoder() { png_destroy_write_struct(&png, &info); }
};

// The decoded rows of the image: height rows of rowbytes bytes, as stored (no transforms).
struct Rows {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour = 0, interlace = 0;
  std::vector<unsigned char> bytes;
  std::vector<png_bytep> pointers;
};

bool decode_header(Decoder& d, Source& source) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &source, read_bytes);
  png_read_info(d.png, d.info);
  return true;
}

bool decode_rows(Decoder& d, Rows& rows) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_read_image(d.png, rows.pointers.data());
  return true;
}

bool encode(Encoder& e, std::vector<unsigned char>* out, const Rows& rows,
            const std::vector<Chunk>& before, const std::vector<Chunk>& after) {
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_set_write_fn(e.png, out, png_append_bytes, png_no_flush);
  png_set_IHDR(e.png, e.info, rows.width, rows.height, rows.bit_depth, rows.colour,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(e.png, e.info);
  for (const Chunk& c : before)
    png_write_chunk(e.png, reinterpret_cast<png_const_bytep>(c.name.c_str()), c.data, c.length);
  png_write_image(e.png, const_cast<png_bytepp>(rows.pointers.data()));
  for (const Chunk& c : after)
    png_write_chunk(e.png, reinterpret_cast<png_const_bytep>(c.name.c_str()), c.data, c.length);
  png_write_end(e.png, nullptr);
  return true;
}

bool interlace(std::vector<unsigned char>* png) {
  const std::vector<unsigned char>& in = *png;
  if (in.size() < 8 || png_sig_cmp(in.data(), 0, 8) != 0) return false;
  std::vector<Chunk> before, after;
  bool seen_data = false;
  for (std::size_t pos = 8; pos + 12 <= in.size();) {
    const std::uint32_t length = png_be32(&in[pos]);
    if (length > in.size() - pos - 12) return false;
    const Chunk chunk{std::string(reinterpret_cast<const char*>(&in[pos + 4]), 4), &in[pos + 8], length};
    pos += 12 + std::size_t(length);
    if (chunk.name == "IEND") break;
    if (chunk.name == "PLTE") return false;
    if (chunk.name == "IDAT") seen_data = true;
    if (chunk.name == "IHDR" || chunk.name == "IDAT") continue;
    if (!(chunk.name[0] & 0x20)) return false;  // an unknown critical chunk
    (seen_data ? after : before).push_back(chunk);
  }
  Decoder d;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  if (!d.png || !(d.info = png_create_info_struct(d.png))) return false;
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  Source source{&in, 0};
  if (!decode_header(d, source)) return false;
  Rows rows;
  png_get_IHDR(d.png, d.info, &rows.width, &rows.height, &rows.bit_depth, &rows.colour,
               &rows.interlace, nullptr, nullptr);
  if (rows.interlace != PNG_INTERLACE_NONE) return true;
  const std::size_t rowbytes = png_get_rowbytes(d.png, d.info);
  rows.bytes.resize(rowbytes * rows.height);
  for (png_uint_32 y = 0; y < rows.height; ++y) rows.pointers.push_back(&rows.bytes[y * rowbytes]);
  if (!decode_rows(d, rows)) return false;
  Encoder e;
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  if (!e.png || !(e.info = png_create_info_struct(e.png))) return false;
  std::vector<unsigned char> out;
  if (!encode(e, &out, rows, before, after)) return false;
  png->swap(out);
  return true;
}

}  // namespace

bool png_interlace(std::vector<unsigned char>* png) {
  try {
    return interlace(png);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace pyrclean
