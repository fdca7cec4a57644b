// file_layout.cpp - TIFF and WebP structure against the file size; the contract is in
// file_layout.h.
#include "io/file_layout.h"

#include <algorithm>
#include <vector>

namespace pyrclean {

namespace {

// Numbers of a file in its byte order.
struct Numbers {
  const ReadAt& read;
  bool big_endian;

  // The n-byte unsigned number at offset; false when the file ends first.
  bool get(std::uint64_t offset, unsigned n, std::uint64_t* value) const {
    unsigned char b[8];
    if (read(b, n, offset) != n) return false;
    *value = decode(b, n);
    return true;
  }
  std::uint64_t decode(const unsigned char* b, unsigned n) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | b[big_endian ? i : n - 1 - i];
    return value;
  }
};

// One entry of a TIFF directory: its type's size, its count and where its values are.
struct TiffField {
  unsigned size = 0;  // bytes of one value: SHORT 2, LONG 4, LONG8 8; 0 for other types
  std::uint64_t count = 0, at = 0;
};

unsigned tiff_type_size(std::uint64_t type) {
  return type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
}

std::string words(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::string tiff_layout_problem(const ReadAt& read, std::uint64_t file_size) {
  unsigned char head[4];
  if (read(head, 4, 0) != 4 || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return "";
  const Numbers num{read, head[0] == 'M'};
  std::uint64_t version = 0, ifd = 0, entries = 0;
  if (!num.get(2, 2, &version) || (version != 42 && version != 43)) return "";
  const bool big = version == 43;
  const unsigned word = big ? 8 : 4, entry_size = big ? 20 : 12;
  if (!num.get(big ? 8 : 4, word, &ifd) || !num.get(ifd, big ? 8 : 2, &entries) ||
      entries > file_size / entry_size)
    return "";

  enum { kWidth, kLength, kBits, kCompression, kPhotometric, kStrips, kSamples, kRowsPerStrip,
         kStripBytes, kPlanar, kTileWidth, kTileLength, kTiles, kTileBytes, kTags };
  static const unsigned tags[kTags] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284,
                                       322, 323, 324, 325};
  TiffField fields[kTags];
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = ifd + (big ? 8 : 2) + e * entry_size;
    std::uint64_t tag = 0, type = 0, count = 0;
    if (!num.get(at, 2, &tag) || !num.get(at + 2, 2, &type) || !num.get(at + 4, word, &count))
      return "";
    for (int k = 0; k < kTags; ++k) {
      if (tag != tags[k]) continue;
      TiffField& f = fields[k];
      f.size = tiff_type_size(type);
      f.count = count;
      f.at = at + 4 + word;  // the values in the entry, or their offset there
      if (f.size != 0 && count <= word / f.size) continue;
      if (!num.get(f.at, word, &f.at)) return "";
    }
  }
  // The i-th value of a field (the first when it has one); false when it cannot be read.
  const auto value = [&](int k, std::uint64_t i, std::uint64_t* v) {
    const TiffField& f = fields[k];
    return f.size != 0 && i < f.count && num.get(f.at + i * f.size, f.size, v);
  };
  std::uint64_t width = 0, height = 0, samples = 1, bits = 1, compression = 1, photometric = 0,
                planar = 1;
  if (!value(kWidth, 0, &width) || !value(kLength, 0, &height)) return "";
  value(kSamples, 0, &samples);
  value(kBits, 0, &bits);
  value(kCompression, 0, &compression);
  value(kPhotometric, 0, &photometric);
  value(kPlanar, 0, &planar);
  // Uncompressed pieces hold their rows' bytes exactly, unless the colour is subsampled YCbCr.
  const bool raw = compression == 1 && photometric != 6;
  const std::uint64_t planes = planar == 2 ? samples : 1;
  const std::uint64_t per_pixel = (planar == 2 ? 1 : samples) * bits;

  const bool tiled = fields[kTiles].count > 0;
  std::uint64_t across = 1, tile_width = width, tile_rows = height;
  if (tiled) {
    if (!value(kTileWidth, 0, &tile_width) || !value(kTileLength, 0, &tile_rows) ||
        tile_width == 0 || tile_rows == 0)
      return "";
    across = (width + tile_width - 1) / tile_width;
  } else if (!value(kRowsPerStrip, 0, &tile_rows) || tile_rows == 0 || tile_rows > height) {
    tile_rows = height;
  }
  const int offsets = tiled ? kTiles : kStrips, counts = tiled ? kTileBytes : kStripBytes;
  const std::uint64_t down = (height + tile_rows - 1) / tile_rows;
  const char* piece = tiled ? "tile" : "strip";
  // More pieces than the file has bytes cannot all be listed in it.
  if (static_cast<unsigned __int128>(across) * down * planes > file_size)
    return "its " + std::to_string(width) + " x " + std::to_string(height) + " pixels need more " +
           piece + "s than its " + std::to_string(file_size) + " bytes can list";
  const std::uint64_t needed = across * down * planes;
  if (fields[offsets].count < needed)
    return "its directory names " + words(fields[offsets].count, piece) + " of the " +
           std::to_string(needed) + " its " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels need";
  // libtiff estimates missing byte counts
  if (fields[counts].count < needed || fields[offsets].size == 0 || fields[counts].size == 0) return "";
  // The two lists, read whole (each value's size times their count, within the file).
  const auto list = [&](int k) {
    const TiffField& f = fields[k];
    std::vector<unsigned char> bytes;
    if (f.size == 0 || f.at > file_size || needed > (file_size - f.at) / f.size) return bytes;
    bytes.resize(needed * f.size);
    if (read(bytes.data(), bytes.size(), f.at) != bytes.size()) bytes.clear();
    return bytes;
  };
  const std::vector<unsigned char> offset_list = list(offsets), count_list = list(counts);
  if (offset_list.empty() || count_list.empty())
    return "its directory's list of " + std::string(piece) + "s ends beyond the file's " +
           std::to_string(file_size) + " bytes";
  const std::uint64_t row_bytes = (tile_width * per_pixel + 7) / 8;
  for (std::uint64_t i = 0; i < needed; ++i) {
    const unsigned os = fields[offsets].size, cs = fields[counts].size;
    const std::uint64_t offset = num.decode(&offset_list[i * os], os);
    const std::uint64_t bytes = num.decode(&count_list[i * cs], cs);
    if (offset > file_size || bytes > file_size - offset)
      return "its " + std::string(piece) + " " + std::to_string(i + 1) + " of " +
             std::to_string(needed) + " runs " + std::to_string(bytes) + " bytes from byte " +
             std::to_string(offset) + ", beyond the file's " + std::to_string(file_size);
    // Uncompressed: the rows of the piece (a strip's last rows may be fewer).
    const std::uint64_t row = i / across % down;
    const std::uint64_t rows = tiled ? tile_rows : std::min(tile_rows, height - row * tile_rows);
    if (raw && bytes < rows * row_bytes)
      return "its uncompressed " + std::string(piece) + " " + std::to_string(i + 1) + " holds " +
             std::to_string(bytes) + " bytes of the " + std::to_string(rows * row_bytes) +
             " its rows need";
  }
  return "";
}

std::string webp_layout_problem(const ReadAt& read, std::uint64_t file_size) {
  const Numbers num{read, false};
  std::uint64_t riff = 0;
  if (!num.get(4, 4, &riff)) return "";
  if (riff + 8 > file_size)
    return "its RIFF header declares " + std::to_string(riff + 8) + " bytes, the file has " +
           std::to_string(file_size);
  const std::uint64_t end = riff + 8;
  for (std::uint64_t at = 12; at + 8 <= end;) {
    unsigned char fourcc[4];
    std::uint64_t size = 0;
    if (read(fourcc, 4, at) != 4 || !num.get(at + 4, 4, &size)) return "";
    if (size > end - at - 8)
      return "its chunk '" + std::string(reinterpret_cast<const char*>(fourcc), 4) +
             "' declares " + std::to_string(size) + " bytes, " + std::to_string(end - at - 8) +
             " follow it";
    at += 8 + size + (size & 1);
  }
  return "";
}

}  // namespace pyrclean
