// Tests of io/png_deflate.h on PNGs built here byte by byte: the data and every other chunk
// survive, the pieces join into one stream, the bytes do not depend on the thread count, and
// anything that is not such a PNG is left as it is.
#include "io/png_deflate.h"

#include <omp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/image_file.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

using Bytes = std::vector<unsigned char>;
using testing_support::ScratchDir;
using testing_support::write_file;

void put_be32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void add_chunk(Bytes* png, const char* type, const Bytes& payload) {
  put_be32(png, static_cast<std::uint32_t>(payload.size()));
  const std::size_t at = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), payload.begin(), payload.end());
  put_be32(png, static_cast<std::uint32_t>(crc32(0, png->data() + at, static_cast<uInt>(payload.size() + 4))));
}

struct Chunk {
  std::string type;
  Bytes payload;
  bool operator==(const Chunk& o) const { return type == o.type && payload == o.payload; }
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

// The IDAT payloads joined, and the other chunks with one "IDAT" marking where the data were.
Bytes stream_of(const std::vector<Chunk>& chunks) {
  Bytes stream;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") stream.insert(stream.end(), c.payload.begin(), c.payload.end());
  return stream;
}
std::vector<Chunk> others_of(const std::vector<Chunk>& chunks) {
  std::vector<Chunk> others;
  for (const Chunk& c : chunks)
    if (c.type != "IDAT" || others.empty() || others.back().type != "IDAT")
      others.push_back(c.type == "IDAT" ? Chunk{"IDAT", {}} : c);
  return others;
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

// A PNG image described by its header, with filtered scanlines made up here.
struct Image {
  const char* name;
  std::uint32_t width, height;
  unsigned depth, colour, interlace;
  std::size_t period;  // rows repeat with this period (0: every row its own)
  int level;           // the zlib level the data are stored with (0: stored blocks)
  std::size_t idat;    // payload of the IDAT chunks
};

std::size_t row_bytes(std::uint64_t width, const Image& image) {
  const unsigned samples[7] = {1, 0, 3, 1, 2, 0, 4};
  return width == 0 ? 0 : 1 + static_cast<std::size_t>((width * image.depth * samples[image.colour] + 7) / 8);
}

// The filtered scanlines: every row a valid filter type and pseudo-random bytes (the row
// period-1 rows above when period is given, so that matches reach back across pieces).
Bytes scanlines(const Image& image) {
  std::vector<std::size_t> rows;  // bytes of every row, every pass in turn
  if (image.interlace == 0) {
    rows.assign(image.height, row_bytes(image.width, image));
  } else {
    const unsigned pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : pass) {
      const std::uint32_t w = image.width > p[0] ? (image.width - p[0] + p[2] - 1) / p[2] : 0;
      const std::uint32_t h = image.height > p[1] ? (image.height - p[1] + p[3] - 1) / p[3] : 0;
      if (w > 0) rows.insert(rows.end(), h, row_bytes(w, image));
    }
  }
  Bytes data;
  std::uint32_t state = 12345;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (image.period > 0 && r >= image.period) {
      const std::size_t from = data.size() - image.period * rows[r];
      for (std::size_t i = 0; i < rows[r]; ++i) data.push_back(data[from + i]);
      continue;
    }
    data.push_back(static_cast<unsigned char>(r % 5));
    for (std::size_t i = 1; i < rows[r]; ++i) {
      state = state * 1664525u + 1013904223u;
      data.push_back(static_cast<unsigned char>(state >> 24));
    }
  }
  return data;
}

// The PNG: header, text (and palette) before the data, the data's zlib stream cut into IDAT
// chunks (one of them empty), a text chunk after, the end.
Bytes png_of(const Image& image, const Bytes& data) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
  put_be32(&ihdr, image.width);
  put_be32(&ihdr, image.height);
  ihdr.insert(ihdr.end(), {static_cast<unsigned char>(image.depth), static_cast<unsigned char>(image.colour),
                           0, 0, static_cast<unsigned char>(image.interlace)});
  add_chunk(&png, "IHDR", ihdr);
  add_chunk(&png, "tEXt", Bytes{'T', 'i', 't', 'l', 'e', 0, 'b', 'e', 'f', 'o', 'r', 'e'});
  if (image.colour == 3) {
    Bytes palette;
    for (unsigned i = 0; i < (1u << image.depth); ++i) palette.insert(palette.end(), {static_cast<unsigned char>(i), 7, 200});
    add_chunk(&png, "PLTE", palette);
  }
  const Bytes stream = deflated(data, image.level);
  for (std::size_t at = 0; at < stream.size(); at += image.idat) {
    add_chunk(&png, "IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(at + image.idat, stream.size())));
    if (at == 0) add_chunk(&png, "IDAT", {});
  }
  add_chunk(&png, "tEXt", Bytes{'N', 'o', 't', 'e', 0, 'a', 'f', 't', 'e', 'r'});
  add_chunk(&png, "IEND", {});
  return png;
}

std::vector<float> decoded(const Bytes& png) {
  ScratchDir dir;
  write_file(dir.file("x.png"), std::string(png.begin(), png.end()));
  return read_image_file(dir.file("x.png")).samples;
}

bool deflate_whole(Bytes* png) {
  PngDeflater deflater;
  return deflater.finish(png);
}

Bytes deflated_on(int threads, const Bytes& png) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  Bytes out = png;
  EXPECT_TRUE(deflate_whole(&out));
  omp_set_num_threads(before);
  return out;
}

// The PNG handed over as it grows, `step` bytes at a time (cut anywhere inside its chunks), the
// pieces taken deflated every third step, then finished.
Bytes deflated_growing(const Bytes& png, std::size_t step) {
  PngDeflater deflater;
  Bytes grown;
  for (std::size_t at = 0; at < png.size(); at += step) {
    grown.insert(grown.end(), png.begin() + at, png.begin() + std::min(at + step, png.size()));
    deflater.take(grown);
    if (at % (3 * step) == 0) deflater.deflate_taken();
  }
  EXPECT_TRUE(deflater.finish(&grown));
  return grown;
}

// Every colour type, depth and interlacing; data of one piece, of several, of a whole number of
// pieces (341 x 3 + 1 = 1024 bytes a row, 768 rows: three pieces of 256 KiB), stored or already
// compressed, in IDAT chunks of any size: after the deflater the other chunks are the same bytes
// in the same places, the data the same bytes, every CRC right, the samples those of the input,
// the output the same on any thread count and however the file is handed over.
TEST(PngDeflate, KeepsTheDataAndEveryOtherChunk) {
  const Image cases[] = {
      {"one pixel", 1, 1, 8, 0, 0, 0, 0, 8192},
      {"rgb, whole pieces", 341, 768, 8, 2, 0, 0, 0, 8192},
      {"rgba 16-bit, pieces and a rest", 300, 700, 16, 6, 0, 0, 0, 8192},
      {"grey-alpha 16-bit interlaced", 203, 411, 16, 4, 1, 0, 0, 65536},
      {"palette 4-bit, compressed, small chunks", 999, 517, 4, 3, 0, 0, 9, 1000},
      {"grey 1-bit", 1234, 567, 1, 0, 0, 0, 6, 100000},
  };
  for (const Image& image : cases) {
    SCOPED_TRACE(image.name);
    const Bytes data = scanlines(image), png = png_of(image, data);
    const Bytes out = deflated_on(4, png);
    const std::vector<Chunk> in_chunks = chunks_of(png), out_chunks = chunks_of(out);
    EXPECT_EQ(others_of(out_chunks), others_of(in_chunks));
    EXPECT_EQ(inflated(stream_of(out_chunks), data.size()), data);
    EXPECT_EQ(decoded(out), decoded(png));
    EXPECT_EQ(deflated_on(1, png), out);
    EXPECT_EQ(deflated_on(7, png), out);
    EXPECT_EQ(deflated_growing(png, 13), out);
    EXPECT_EQ(deflated_growing(png, 65543), out);
  }
}

// The pieces are primed with the data before them: rows that repeat every 16 KiB compress to
// one period and references to it, as one zlib stream at the same level does, give or take
// less than a period (unprimed pieces would each store their first 16 KiB again).
TEST(PngDeflate, PiecesCompressAsOneStream) {
  const Image image{"periodic", 1365, 2000, 8, 2, 0, 4, 0, 8192};  // 4 x 4096 bytes a period
  const Bytes data = scanlines(image);
  ASSERT_GT(data.size(), std::size_t(7) << 20);
  Bytes png = png_of(image, data);
  ASSERT_TRUE(deflate_whole(&png));
  const Bytes stream = stream_of(chunks_of(png));
  EXPECT_EQ(inflated(stream, data.size()), data);
  EXPECT_LT(stream.size(), deflated(data, 6).size() + 16384);
}

// What is not a PNG whose data inflate to what its header says comes back false and unchanged,
// whether it was taken in parts before or not.
TEST(PngDeflate, LeavesWhatIsNotSuchAPngAsItIs) {
  const Image image{"rgb", 64, 48, 8, 2, 0, 0, 0, 1000};
  const Bytes data = scanlines(image), good = png_of(image, data);
  const std::size_t first_idat = 8 + 25 + 12 + 12;  // signature, IHDR, tEXt "Title\0before"
  ASSERT_EQ(std::memcmp(&good[first_idat + 4], "IDAT", 4), 0);

  const auto with_data = [&](const Bytes& other) {
    Bytes png(good.begin(), good.begin() + first_idat);
    add_chunk(&png, "IDAT", deflated(other, 6));
    add_chunk(&png, "IEND", {});
    return png;
  };
  const auto changed = [&](std::size_t at, unsigned char value) {
    Bytes png = good;
    png[at] = value;
    return png;
  };
  const Bytes stream = deflated(data, 6);
  Bytes split(good.begin(), good.begin() + first_idat);
  add_chunk(&split, "IDAT", Bytes(stream.begin(), stream.begin() + 10));
  add_chunk(&split, "tEXt", Bytes{'a', 0, 'b'});
  add_chunk(&split, "IDAT", Bytes(stream.begin() + 10, stream.end()));
  add_chunk(&split, "IEND", {});
  Bytes no_data(good.begin(), good.begin() + first_idat);
  add_chunk(&no_data, "IEND", {});
  Bytes corrupt = with_data(data);
  corrupt[first_idat + 8 + 40] ^= 0x55;

  const struct {
    const char* name;
    Bytes png;
  } cases[] = {
      {"empty", {}},
      {"no signature", changed(1, 'Q')},
      {"cut inside a chunk", Bytes(good.begin(), good.begin() + first_idat + 500)},
      {"a chunk longer than the file", changed(first_idat, 0x7f)},
      {"colour type 5", changed(8 + 8 + 9, 5)},
      {"bit depth 3", changed(8 + 8 + 8, 3)},
      {"zero width", [&] {
         Bytes png = good;
         std::memset(&png[16], 0, 4);
         return png;
       }()},
      {"another chunk among the data", split},
      {"no data", no_data},
      {"a row short", with_data(Bytes(data.begin(), data.end() - row_bytes(64, image)))},
      {"a byte too many", [&] {
         Bytes more = data;
         more.push_back(0);
         return with_data(more);
       }()},
      {"corrupt data", corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = c.png;
    EXPECT_FALSE(deflate_whole(&png));
    EXPECT_EQ(png, c.png);
    PngDeflater growing;  // and handed over in two parts
    growing.take(Bytes(c.png.begin(), c.png.begin() + c.png.size() / 2));
    EXPECT_FALSE(growing.finish(&png));
    EXPECT_EQ(png, c.png);
  }
  Bytes png = good;  // and the good one is taken
  EXPECT_TRUE(deflate_whole(&png));
}

}  // namespace
