// png_deflate.cpp - a PNG's image data deflated in pieces; the contract is in png_deflate.h.
//
// The chunks are walked as they arrive and the IDAT data inflated (cheap for stored blocks) into
// pieces, each holding the window before it; a piece is deflated on its own stream and freed.
// At the end the pieces are written out as IDAT chunks behind a zlib header, with the Adler-32
// the inflation computed, in place of the old ones.
#include "io/png_deflate.h"

#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "io/png_callbacks.h"
#include "plane/tasks.h"

namespace pyrclean {

namespace {

// Inflated bytes a piece deflates: fixed, so that the output never depends on the thread count;
// large against the 32 KiB window, so that the pieces cost little (about 0.03% of the output).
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

// Raw-deflates the bytes of a piece after its window, primed with the window, ending on a byte
// boundary (Z_FINISH for the last piece). False only when zlib runs out of memory.
bool deflate_piece(const std::vector<unsigned char>& input, std::size_t window, bool last,
                   std::vector<unsigned char>* piece) noexcept {
  z_stream s{};
  if (deflateInit2(&s, kLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return false;
  bool ok = true;
  try {
    if (window > 0) deflateSetDictionary(&s, input.data(), static_cast<uInt>(window));
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    s.next_in = const_cast<Bytef*>(input.data() + window);
    s.avail_in = static_cast<uInt>(input.size() - window);
    piece->resize(deflateBound(&s, input.size() - window) + 16);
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
      if (last ? status == Z_STREAM_END : s.avail_in == 0 && s.avail_out > 0) break;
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

PngDeflater::PngDeflater() = default;

PngDeflater::~PngDeflater() {
  if (inflating_) inflateEnd(&inflater_);
}

void PngDeflater::take(const std::vector<unsigned char>& png) { parse(png); }

void PngDeflater::deflate_taken() { deflate_pieces(); }

// Deflates the pieces complete and not deflated yet, side by side on up to the OpenMP default
// thread count of plain threads (each piece on its own stream, so the bytes do not depend on it),
// and frees their input. No thread is started when nothing is pending, and no more than the
// pieces pending: a caller may ask after every few bytes, and waking every thread for that swamps
// a busy machine.
void PngDeflater::deflate_pieces() {
  const std::size_t count = pieces_.size();
  if (deflated_ == count) return;
  const int team = static_cast<int>(
      std::min<std::size_t>(count - deflated_, static_cast<std::size_t>(omp_get_max_threads())));
  std::atomic<bool> ok{true};
  const std::size_t first = deflated_;
  run_tasks(static_cast<int>(count - first), team, [&](int k) {
    Piece& p = pieces_[first + static_cast<std::size_t>(k)];
    if (!deflate_piece(p.input, p.window, p.last, &p.output)) ok = false;
    std::vector<unsigned char>().swap(p.input);
  });
  if (!ok) throw std::bad_alloc();
  deflated_ = count;
}

// Walks the chunks complete in png from pos_ on; the data of IDAT chunks are inflated into
// pieces as they come. Stops at IEND, at a chunk not complete yet, or at the first fault.
void PngDeflater::parse(const std::vector<unsigned char>& png) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (stage_ == Stage::signature) {
    if (png.size() < 8 + 25) return;
    size_ = std::memcmp(png.data(), signature, 8) == 0 && png_be32(&png[8]) == 13 &&
                    std::memcmp(&png[12], "IHDR", 4) == 0
                ? inflated_size(&png[16])
                : 0;
    if (size_ == 0) {
      stage_ = Stage::failed;
      return;
    }
    if (inflateInit(&inflater_) != Z_OK) throw std::bad_alloc();
    inflating_ = true;
    pos_ = 8;
    stage_ = Stage::before_data;
  }
  while ((stage_ == Stage::before_data || stage_ == Stage::data || stage_ == Stage::after_data) &&
         png.size() - pos_ >= 12) {
    const std::size_t length = png_be32(&png[pos_]);
    if (length > png.size() - pos_ - 12) return;
    const bool idat = std::memcmp(&png[pos_ + 4], "IDAT", 4) == 0;
    if (idat && stage_ == Stage::after_data) {
      stage_ = Stage::failed;
      return;
    }
    if (idat) {
      if (stage_ == Stage::before_data) data_begin_ = pos_;
      stage_ = Stage::data;
      data_end_ = pos_ + 12 + length;
      if (!inflate_payload(&png[pos_ + 8], length)) {
        stage_ = Stage::failed;
        return;
      }
    } else if (std::memcmp(&png[pos_ + 4], "IEND", 4) == 0) {
      stage_ = stage_ == Stage::before_data ? Stage::failed : Stage::ended;
    } else if (stage_ == Stage::data) {
      stage_ = Stage::after_data;
    }
    pos_ += 12 + length;
  }
}

// Starts the piece after the last complete one (or the first), its window copied from that one.
void PngDeflater::start_piece() {
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(current_begin_, kWindowBytes));
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - current_begin_, kPieceBytes));
  current_ = Piece();
  current_.window = window;
  current_.last = current_begin_ + length == size_;
  // The last piece has room for one byte more, where data beyond the header's size show.
  current_.input.resize(window + length + (current_.last ? 1 : 0));
  if (window > 0) {
    const std::vector<unsigned char>& before = pieces_.back().input;
    std::copy(before.end() - static_cast<std::ptrdiff_t>(window), before.end(), current_.input.begin());
  }
  current_filled_ = window;
}

// Inflates the payload of an IDAT chunk into the pieces; false when the data are not a zlib
// stream of exactly size_ bytes. Bytes after the end of the stream are ignored, as decoders do.
bool PngDeflater::inflate_payload(const unsigned char* bytes, std::size_t size) {
  inflater_.next_in = const_cast<Bytef*>(bytes);
  inflater_.avail_in = static_cast<uInt>(size);
  while (inflater_.avail_in > 0 && !stream_ended_) {
    if (current_.input.empty()) start_piece();
    inflater_.next_out = current_.input.data() + current_filled_;
    inflater_.avail_out = static_cast<uInt>(current_.input.size() - current_filled_);
    const int status = inflate(&inflater_, Z_NO_FLUSH);
    current_filled_ = current_.input.size() - inflater_.avail_out;
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK && status != Z_STREAM_END) return false;
    if (current_.last && current_filled_ == current_.input.size()) return false;  // too long
    if (status == Z_STREAM_END) {
      if (!current_.last || current_filled_ + 1 != current_.input.size()) return false;  // short
      stream_ended_ = true;
      adler_ = static_cast<std::uint32_t>(inflater_.adler);
      current_.input.pop_back();
    }
    if (current_filled_ == current_.input.size()) {
      current_begin_ += current_.input.size() - current_.window;
      pieces_.push_back(std::move(current_));
      // Started at once, while the window is still at hand (deflating frees it).
      if (!stream_ended_) start_piece();
    }
  }
  return true;
}

bool PngDeflater::finish(std::vector<unsigned char>* png) {
  parse(*png);
  if (stage_ != Stage::ended || !stream_ended_) return false;
  deflate_pieces();

  // The file keeps its other chunks; the data go in place of the old ones.
  const std::vector<unsigned char> after(png->begin() + static_cast<std::ptrdiff_t>(data_end_), png->end());
  png->resize(data_begin_);
  png->shrink_to_fit();
  std::size_t compressed = sizeof kZlibHeader + 4 + after.size();
  for (const Piece& p : pieces_) compressed += p.output.size();
  png->reserve(png->size() + compressed + (compressed / kChunkBytes + 1) * 12);
  ChunkWriter chunks(png);
  chunks.append(kZlibHeader, sizeof kZlibHeader);
  for (Piece& p : pieces_) {
    chunks.append(p.output.data(), p.output.size());
    std::vector<unsigned char>().swap(p.output);
  }
  unsigned char trailer[4];
  put_be32(trailer, adler_);
  chunks.append(trailer, 4);
  chunks.close();
  png->insert(png->end(), after.begin(), after.end());
  return true;
}

}  // namespace pyrclean
