// png_deflate.cpp - parallel deflate of a PNG's image data; the contract is in png_deflate.h.
//
// The image data are inflated whole (cheap for stored blocks), the encoded file is cut down to
// its other chunks, the data are deflated piece by piece on OpenMP threads, and the pieces are
// written out as IDAT chunks behind a zlib header, with the Adler-32 the inflation computed.
#include "io/png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "io/png_callbacks.h"

namespace {

// Inflated bytes a piece deflates: fixed, so that the output never depends on the thread count;
// large against the 32 KiB window the pieces lose nothing to (about 0.01% of the output).
constexpr std::size_t kPieceBytes = 1 << 18;
constexpr std::size_t kWindowBytes = 32768;
// Payload of every IDAT chunk but the last.
constexpr std::size_t kChunkBytes = 1 << 16;
// What the PNG plugin compresses with by default (zlib's default level and strategy).
constexpr int kLevel = 6;
constexpr int kStrategy = Z_DEFAULT_STRATEGY;
// zlib's header for a 32 KiB window at the default level: CMF 0x78, FLG 0x9c.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x9c};

void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Where the image data of a PNG lie: the payloads of its IDAT chunks, which follow one another
// from byte `begin` to byte `end` of the file, and the size the header says they inflate to.
struct Layout {
  struct Span {
    std::size_t at, length;
  };
  std::vector<Span> payloads;
  std::size_t begin = 0, end = 0;
  std::uint64_t inflated = 0;
};

// Bytes of the filtered scanlines of a width x height image (or interlace pass) of `bits` bits
// a pixel: a filter byte and the packed pixels for every row.
std::uint64_t scanline_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
  return width == 0 ? 0 : height * (1 + (width * bits + 7) / 8);
}

// The inflated size of the image data an IHDR payload describes; 0 for an invalid header.
std::uint64_t inflated_size(const unsigned char* ihdr) {
  const std::uint64_t width = png_be32(ihdr), height = png_be32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
  const unsigned samples[7] = {1, 0, 3, 1, 2, 0, 4};  // a pixel's samples by colour type
  if (colour > 6 || samples[colour] == 0 || (depth != 1 && depth != 2 && depth != 4 &&
                                             depth != 8 && depth != 16) || interlace > 1)
    return 0;
  const std::uint64_t bits = std::uint64_t(depth) * samples[colour];
  if (interlace == 0) return scanline_bytes(width, height, bits);
  // Adam7: the passes' first column and row and their steps.
  const unsigned pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : pass) {
    const std::uint64_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total += scanline_bytes(w, h, bits);
  }
  return total;
}

bool parse(const std::vector<unsigned char>& png, Layout* layout) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 + 25 || std::memcmp(png.data(), signature, 8) != 0 ||
      png_be32(&png[8]) != 13 || std::memcmp(&png[12], "IHDR", 4) != 0)
    return false;
  layout->inflated = inflated_size(&png[16]);
  if (layout->inflated == 0) return false;
  bool data_done = false, ended = false;
  for (std::size_t pos = 8; !ended;) {
    if (png.size() - pos < 12) return false;
    const std::size_t length = png_be32(&png[pos]);
    if (length > png.size() - pos - 12) return false;
    const bool idat = std::memcmp(&png[pos + 4], "IDAT", 4) == 0;
    ended = std::memcmp(&png[pos + 4], "IEND", 4) == 0;
    if (idat && data_done) return false;
    if (idat && layout->payloads.empty()) layout->begin = pos;
    if (!idat && !layout->payloads.empty()) data_done = true;
    pos += 12 + length;
    if (idat) {
      layout->payloads.push_back({pos - 4 - length, length});
      layout->end = pos;
    }
  }
  return !layout->payloads.empty();
}

// Inflates the image data into `data` (exactly layout.inflated bytes); their Adler-32 in
// `adler`. False when they do not inflate to that size.
bool inflate_data(const std::vector<unsigned char>& png, const Layout& layout,
                  std::vector<unsigned char>* data, std::uint32_t* adler) {
  // One byte beyond the size lets the stream end be seen when the data fill the size exactly,
  // and catches data that inflate to more.
  data->resize(layout.inflated + 1);
  z_stream s{};
  if (inflateInit(&s) != Z_OK) throw std::bad_alloc();
  std::size_t next = 0, out = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (s.avail_in == 0) {
      if (next == layout.payloads.size()) break;
      s.next_in = const_cast<Bytef*>(&png[layout.payloads[next].at]);
      s.avail_in = static_cast<uInt>(layout.payloads[next++].length);
    }
    // Output in slices zlib's 32-bit counts hold.
    const std::size_t room = std::min<std::size_t>(data->size() - out, 1u << 30);
    if (room == 0) break;
    s.next_out = data->data() + out;
    s.avail_out = static_cast<uInt>(room);
    status = inflate(&s, Z_NO_FLUSH);
    out += room - s.avail_out;
    if (status == Z_BUF_ERROR && s.avail_in == 0) status = Z_OK;  // needs the next chunk
  }
  const bool complete = status == Z_STREAM_END && out == layout.inflated;
  data->resize(layout.inflated);
  *adler = static_cast<std::uint32_t>(s.adler);
  inflateEnd(&s);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  return complete;
}

// Raw-deflates bytes [begin, end) of data, primed with the window before begin, ending on a byte
// boundary (Z_FINISH for the last piece). False only when zlib runs out of memory.
bool deflate_piece(const std::vector<unsigned char>& data, std::size_t begin, std::size_t end,
                   std::vector<unsigned char>* piece) noexcept {
  z_stream s{};
  if (deflateInit2(&s, kLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return false;
  bool ok = true;
  try {
    const std::size_t window = std::min(begin, kWindowBytes);
    if (window > 0) deflateSetDictionary(&s, &data[begin - window], static_cast<uInt>(window));
    const int flush = end == data.size() ? Z_FINISH : Z_SYNC_FLUSH;
    s.next_in = const_cast<Bytef*>(&data[begin]);
    s.avail_in = static_cast<uInt>(end - begin);
    piece->resize(deflateBound(&s, end - begin) + 16);
    std::size_t out = 0;
    for (;;) {
      if (out == piece->size()) piece->resize(piece->size() + kWindowBytes);
      s.next_out = piece->data() + out;
      s.avail_out = static_cast<uInt>(piece->size() - out);
      const int status = deflate(&s, flush);
      out = piece->size() - s.avail_out;
      if (status == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      if (flush == Z_FINISH ? status == Z_STREAM_END : s.avail_in == 0 && s.avail_out > 0) break;
    }
    piece->resize(out);
    piece->shrink_to_fit();
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  deflateEnd(&s);
  return ok;
}

// Appends bytes to a PNG as IDAT chunks of kChunkBytes (the last one shorter).
class ChunkWriter {
 public:
  explicit ChunkWriter(std::vector<unsigned char>* png) : png_(png) {}
  void append(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
      if (open_ == npos || png_->size() - open_ - 8 == kChunkBytes) start();
      const std::size_t n = std::min(size, kChunkBytes - (png_->size() - open_ - 8));
      png_->insert(png_->end(), bytes, bytes + n);
      bytes += n;
      size -= n;
    }
  }
  void close() {
    if (open_ == npos) return;
    unsigned char* chunk = png_->data() + open_;
    const std::size_t length = png_->size() - open_ - 8;
    put_be32(chunk, static_cast<std::uint32_t>(length));
    unsigned char crc[4];
    put_be32(crc, static_cast<std::uint32_t>(crc32(0, chunk + 4, static_cast<uInt>(length + 4))));
    png_->insert(png_->end(), crc, crc + 4);
    open_ = npos;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  void start() {
    close();
    open_ = png_->size();
    static const unsigned char head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    png_->insert(png_->end(), head, head + 8);
  }
  std::vector<unsigned char>* png_;
  std::size_t open_ = npos;
};

}  // namespace

bool png_deflate(std::vector<unsigned char>* png) {
  Layout layout;
  if (!parse(*png, &layout)) return false;
  std::vector<unsigned char> data;
  std::uint32_t adler = 0;
  if (!inflate_data(*png, layout, &data, &adler)) return false;
  // From here on the bytes are valid: the file keeps its other chunks only, the data are
  // deflated and written in place of the old ones.
  const std::vector<unsigned char> after(png->begin() + layout.end, png->end());
  png->resize(layout.begin);
  png->shrink_to_fit();

  const std::size_t count = (data.size() + kPieceBytes - 1) / kPieceBytes;
  std::vector<std::vector<unsigned char>> pieces(count);
  bool ok = true;
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kPieceBytes, end = std::min(begin + kPieceBytes, data.size());
    if (!deflate_piece(data, begin, end, &pieces[i])) {
#pragma omp atomic write
      ok = false;
    }
  }
  if (!ok) throw std::bad_alloc();
  std::vector<unsigned char>().swap(data);

  std::size_t compressed = sizeof kZlibHeader + 4 + after.size();
  for (const std::vector<unsigned char>& piece : pieces) compressed += piece.size();
  png->reserve(png->size() + compressed + (compressed / kChunkBytes + 1) * 12);
  ChunkWriter chunks(png);
  chunks.append(kZlibHeader, sizeof kZlibHeader);
  for (std::vector<unsigned char>& piece : pieces) {
    chunks.append(piece.data(), piece.size());
    std::vector<unsigned char>().swap(piece);
  }
  unsigned char trailer[4];
  put_be32(trailer, adler);
  chunks.append(trailer, 4);
  chunks.close();
  png->insert(png->end(), after.begin(), after.end());
  return true;
}
