// png_deflate.cpp - a PNG's image data deflated in pieces; the contract is in png_deflate.h.
//
// The data are copied into pieces as they come, each holding the window before it; a piece is
// deflated on its own stream, its checksum taken, and its input freed. At the end the pieces are
// written out as IDAT chunks behind a zlib header, with the checksums combined.
#include "io/png_deflate.h"

#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "plane/tasks.h"

namespace pyrclean {

namespace {

// Inflated bytes a piece deflates: fixed, so that the output never depends on the thread count;
// large against the 32 KiB window, so that the pieces cost little (docs/PERFORMANCE.md).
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

PngDeflater::PngDeflater(std::uint64_t size) : size_(size) { start_piece(); }

// Starts the piece after the last complete one (or the first), its window copied from that one.
void PngDeflater::start_piece() {
  const std::uint64_t begin = added_;
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(begin, kWindowBytes));
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - begin, kPieceBytes));
  Piece piece;
  piece.window = window;
  piece.last = begin + length == size_;
  piece.input.reserve(window + length);
  if (window > 0) {
    const std::vector<unsigned char>& before = pieces_.back().input;
    piece.input.assign(before.end() - static_cast<std::ptrdiff_t>(window), before.end());
  }
  current_ = std::move(piece);
}

void PngDeflater::add(const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    const std::size_t room = current_.input.capacity() - current_.input.size();
    const std::size_t take = std::min(n, room);
    current_.input.insert(current_.input.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    added_ += take;
    if (current_.input.size() == current_.input.capacity() && !current_.last) {
      pieces_.push_back(std::move(current_));
      // Started at once, while the window is still at hand (deflating frees it).
      start_piece();
    }
  }
}

void PngDeflater::deflate_taken() {
  const std::size_t count = pieces_.size();
  if (deflated_ == count) return;
  const int team = static_cast<int>(
      std::min<std::size_t>(count - deflated_, static_cast<std::size_t>(omp_get_max_threads())));
  std::atomic<bool> ok{true};
  const std::size_t first = deflated_;
  run_tasks(static_cast<int>(count - first), team, [&](int k) {
    Piece& p = pieces_[first + static_cast<std::size_t>(k)];
    p.own = p.input.size() - p.window;
    p.adler = static_cast<std::uint32_t>(
        adler32_z(1, p.input.data() + p.window, p.own));
    if (!deflate_piece(p.input, p.window, p.last, &p.output)) ok = false;
    std::vector<unsigned char>().swap(p.input);
  });
  if (!ok) throw std::bad_alloc();
  deflated_ = count;
}

void PngDeflater::finish(std::vector<unsigned char>* png) {
  pieces_.push_back(std::move(current_));
  deflate_taken();
  std::size_t compressed = sizeof kZlibHeader + 4;
  for (const Piece& p : pieces_) compressed += p.output.size();
  png->reserve(png->size() + compressed + (compressed / kChunkBytes + 1) * 12);
  ChunkWriter chunks(png);
  chunks.append(kZlibHeader, sizeof kZlibHeader);
  std::uint32_t adler = 1;
  for (Piece& p : pieces_) {
    chunks.append(p.output.data(), p.output.size());
    std::vector<unsigned char>().swap(p.output);
    adler = static_cast<std::uint32_t>(adler32_combine(adler, p.adler, static_cast<z_off_t>(p.own)));
  }
  unsigned char trailer[4];
  put_be32(trailer, adler);
  chunks.append(trailer, 4);
  chunks.close();
}

}  // namespace pyrclean
