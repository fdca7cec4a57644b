// Tests of io/png_deflate.h: the pieces join into one zlib stream of the data in IDAT chunks,
// and the bytes depend neither on the thread count nor on how the data were handed over.
#include "io/png_deflate.h"

#include <omp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>


using namespace pyrclean;

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct Chunk {
  std::string type;
  Bytes payload;
};

// The chunks of a PNG in order, each checked against its CRC.
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> chunks;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = be32(&png[pos]);
    const Chunk c{std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
                  Bytes(&png[pos + 8], &png[pos + 8] + length)};
    EXPECT_EQ(be32(&png[pos + 8 + length]), crc32(0, &png[pos + 4], static_cast<uInt>(length + 4)))
        << c.type << " at " << pos;
    chunks.push_back(c);
    pos += 12 + length;
  }
  return chunks;
}

// The IDAT payloads joined.
Bytes stream_of(const std::vector<Chunk>& chunks) {
  Bytes stream;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") stream.insert(stream.end(), c.payload.begin(), c.payload.end());
  return stream;
}
Bytes inflated(const Bytes& stream, std::size_t size) {
  Bytes data(size + 1);
  uLongf got = static_cast<uLongf>(data.size());
  EXPECT_EQ(uncompress(data.data(), &got, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  data.resize(got);
  return data;
}

Bytes deflated(const Bytes& data, int level) {
  Bytes stream(compressBound(static_cast<uLong>(data.size())));
  uLongf size = static_cast<uLongf>(stream.size());
  EXPECT_EQ(compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  stream.resize(size);
  return stream;
}

// Data of `size` bytes: pseudo-random, or repeating every `period` bytes.
Bytes data_of(std::size_t size, std::size_t period) {
  Bytes data;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    if (period > 0 && i >= period) {
      data.push_back(data[i - period]);
      continue;
    }
    state = state * 1664525u + 1013904223u;
    data.push_back(static_cast<unsigned char>(state >> 24));
  }
  return data;
}

// The data deflated on `threads` threads, handed over `step` bytes at a time with the pieces
// taken deflated every third step, behind a prefix the chunks must follow.
Bytes deflated_by(const Bytes& data, int threads, std::size_t step) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  PngDeflater deflater(data.size());
  for (std::size_t at = 0; at < data.size(); at += step) {
    deflater.add(data.data() + at, std::min(step, data.size() - at));
    if (at % (3 * step) == 0) deflater.deflate_taken();
  }
  Bytes png = {'p', 'r', 'e', 'f', 'i', 'x', '.', '.'};
  deflater.finish(&png);
  omp_set_num_threads(before);
  return png;
}

// Data of one byte, of less than a piece, of a whole number of pieces (three of 256 KiB) and of
// pieces and a rest: the IDAT chunks (64 KiB each but the last, every CRC right) hold one zlib
// stream that inflates to the data, its checksum right, the same bytes on any thread count and
// however the data were handed over.
TEST(PngDeflate, GivesTheDataAsOneStreamInIdatChunks) {
  for (const std::size_t size : {std::size_t(1), std::size_t(1000), std::size_t(3) << 18,
                                 (std::size_t(5) << 18) + 12345}) {
    SCOPED_TRACE(size);
    const Bytes data = data_of(size, 0);
    const Bytes png = deflated_by(data, 4, size);
    ASSERT_EQ(std::string(png.begin(), png.begin() + 8), "prefix..");
    const std::vector<Chunk> chunks = chunks_of(png);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].type, "IDAT");
      if (k + 1 < chunks.size()) {
        EXPECT_EQ(chunks[k].payload.size(), std::size_t(65536));
      }
    }
    EXPECT_EQ(inflated(stream_of(chunks), data.size()), data);
    EXPECT_EQ(deflated_by(data, 1, size), png);
    EXPECT_EQ(deflated_by(data, 7, 13), png);
    EXPECT_EQ(deflated_by(data, 3, 65543), png);
  }
}

// The pieces are primed with the data before them: data that repeat every 16 KiB compress to
// one period and references to it, as one zlib stream at the same level does, give or take
// less than a period (unprimed pieces would each store their first 16 KiB again).
TEST(PngDeflate, PiecesCompressAsOneStream) {
  const Bytes data = data_of(std::size_t(7) << 20, 16384);
  const Bytes stream = stream_of(chunks_of(deflated_by(data, 4, 1 << 20)));
  EXPECT_EQ(inflated(stream, data.size()), data);
  EXPECT_LT(stream.size(), deflated(data, 6).size() + 16384);
}

}  // namespace
