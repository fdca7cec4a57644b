// jpeg_read.cpp - JPEG layout and decoding through libjpeg; the contract is in jpeg_read.h.
#include "io/jpeg_read.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace pyrclean {

namespace {

bool is_restart(unsigned marker) { return marker >= 0xd0 && marker <= 0xd7; }

unsigned be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

// The blocks of a frame header's components (the segment after its length), each component's
// samples rounded up to whole blocks at its own sampling.
std::uint64_t frame_blocks(const unsigned char* frame, std::size_t length, JpegLayout* layout) {
  if (length < 6) return 0;
  layout->height = be16(frame + 1);
  layout->width = be16(frame + 3);
  layout->components = frame[5];
  if (length < 6 + 3 * layout->components) return 0;
  unsigned hmax = 1, vmax = 1;
  for (std::size_t c = 0; c < layout->components; ++c) {
    hmax = std::max(hmax, unsigned(frame[7 + 3 * c] >> 4));
    vmax = std::max(vmax, unsigned(frame[7 + 3 * c] & 15));
  }
  for (std::size_t c = 1; c < layout->components; ++c) {
    const unsigned h = std::max(frame[7 + 3 * c] >> 4, 1), v = std::max(frame[7 + 3 * c] & 15, 1);
    layout->chroma_columns = std::max(layout->chroma_columns, unsigned(frame[7] >> 4) / h);
    layout->chroma_rows = std::max(layout->chroma_rows, unsigned(frame[7] & 15) / v);
  }
  std::uint64_t blocks = 0;
  for (std::size_t c = 0; c < layout->components; ++c) {
    const std::uint64_t h = frame[7 + 3 * c] >> 4, v = frame[7 + 3 * c] & 15;
    const std::uint64_t columns = (layout->width * h + hmax - 1) / hmax;
    const std::uint64_t rows = (layout->height * v + vmax - 1) / vmax;
    blocks += (columns + 7) / 8 * ((rows + 7) / 8);
  }
  return blocks;
}

// libjpeg's warnings that the data are corrupt ("Corrupt JPEG data: ...": premature end of a
// data segment, a bad Huffman or arithmetic code, extraneous bytes, a missing restart marker, a
// bad ICC marker) or end early; the others (an unknown JFIF revision or Adobe transform, odd
// scan parameters) leave the samples whole.
bool says_damaged(int code, const char* text) {
  return code == JWRN_JPEG_EOF || std::strncmp(text, "Corrupt JPEG data", 17) == 0;
}

}  // namespace

JpegLayout jpeg_layout(const unsigned char* b, std::size_t n) {
  JpegLayout layout;
  bool framed = false;
  std::size_t pos = 2;
  while (pos < n) {
    if (b[pos] != 0xff) return layout;
    while (pos < n && b[pos] == 0xff) ++pos;
    if (pos >= n) return layout;
    const unsigned marker = b[pos++];
    if (marker == 0xd9) {
      layout.complete = true;
      return layout;
    }
    if (marker == 0x01 || is_restart(marker)) continue;
    if (pos + 2 > n) return layout;
    const std::size_t length = be16(b + pos);
    if (length < 2 || pos + length > n) return layout;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                       marker != 0xcc;
    if (frame && !framed) {
      framed = true;
      layout.huffman = marker <= 0xc2;
      layout.blocks = frame_blocks(b + pos + 2, length - 2, &layout);
    }
    pos += length;
    if (marker == 0xda) {  // entropy-coded data up to the next marker that is not a restart
      const std::size_t start = pos;
      while (pos + 1 < n && !(b[pos] == 0xff && b[pos + 1] != 0 && !is_restart(b[pos + 1]))) ++pos;
      layout.data_bytes += pos - start;
      if (pos + 1 >= n) return layout;
    }
  }
  return layout;
}

// libjpeg reports through its error manager; error_exit must not return, so both it and the
// warnings that mean damage jump back to the call that was running (see guarded).
struct JpegDecoder::State {
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int code = 0;
    char message[JMSG_LENGTH_MAX] = {};
  };
  jpeg_decompress_struct cinfo;
  Errors errors;
  bool created = false;
  bool started = false;
  bool finished = false;

  static void stop(j_common_ptr cinfo) {
    Errors* e = reinterpret_cast<Errors*>(cinfo->err);
    e->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
  }
  static void message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    if (says_damaged(cinfo->err->msg_code, text)) stop(cinfo);
    ++cinfo->err->num_warnings;
  }

  // Runs libjpeg calls that hold no C++ object; false when libjpeg stopped them.
  template <class Calls>
  bool guarded(Calls calls) {
    if (setjmp(errors.jump)) return false;
    calls();
    return true;
  }
  // Turns a stopped call into its exception.
  void check(bool ran) const {
    if (ran) return;
    if (errors.code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw ImageFileError(ImageFileFailure::damaged, errors.message);
  }
};

JpegDecoder::JpegDecoder(const unsigned char* data, std::size_t size) : state_(new State) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.errors.manager);
  s.errors.manager.error_exit = State::stop;
  s.errors.manager.emit_message = State::message;
  s.check(s.guarded([&] {
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&s.cinfo, TRUE);
  }));
}

JpegDecoder::~JpegDecoder() {
  if (state_->created) jpeg_destroy_decompress(&state_->cinfo);
}

bool JpegDecoder::decodes_samples() const {
  const jpeg_decompress_struct& c = state_->cinfo;
  return (c.jpeg_color_space == JCS_GRAYSCALE && c.out_color_space == JCS_GRAYSCALE) ||
         ((c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) &&
          c.out_color_space == JCS_RGB);
}

void JpegDecoder::read(unsigned char* rows, std::size_t count) {
  State& s = *state_;
  if (!decodes_samples()) throw std::logic_error("a JPEG colour space the decoder does not give");
  if (!s.started) s.check(s.guarded([&] { jpeg_start_decompress(&s.cinfo); }));
  s.started = true;
  if (count > s.cinfo.output_height - s.cinfo.output_scanline)
    throw std::out_of_range("rows beyond the JPEG image");
  const std::size_t stride = std::size_t(s.cinfo.output_width) * s.cinfo.output_components;
  std::vector<JSAMPROW> pointers(count);
  for (std::size_t i = 0; i < count; ++i) pointers[i] = rows + i * stride;
  JSAMPROW* next = pointers.data();
  JSAMPROW* const end = next + count;
  s.check(s.guarded([&] {
    while (next < end)
      next += jpeg_read_scanlines(&s.cinfo, next, static_cast<JDIMENSION>(end - next));
    if (s.cinfo.output_scanline == s.cinfo.output_height && !s.finished) {
      jpeg_finish_decompress(&s.cinfo);
      s.finished = true;
    }
  }));
}

}  // namespace pyrclean
