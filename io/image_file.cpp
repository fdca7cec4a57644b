// image_file.cpp - image files through OpenImageIO; the contract is in image_file.h.
#include "io/image_file.h"

#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "io/file_layout.h"
#include "io/jpeg_read.h"
#include "io/output_file.h"
#include "io/io_png.h"
#include "plane/quantise.h"

// OpenImageIO's encoders of the metadata blocks its plugins write, declared in
// OpenImageIO/tiffutils.h, which needs libtiff's headers.
OIIO_NAMESPACE_BEGIN
OIIO_API void encode_exif(const ImageSpec& spec, std::vector<char>& blob);
OIIO_API void encode_iptc_iim(const ImageSpec& spec, std::vector<char>& iptc);
OIIO_API std::string encode_xmp(const ImageSpec& spec, bool minimal);
OIIO_NAMESPACE_END

namespace pyrclean {

namespace {

using OIIO::TypeDesc;

const char kFormatsRead[] = "PNG, JPEG, TIFF, OpenEXR, WebP, HEIF, camera raw and others";
const char kFormatsWritten[] = ".png, .jpg, .tif, .exr or .webp";

bool is_stream(const std::string& name) { return name == "-"; }

// Debian's build prints debugging notes on standard output unless told not to. OpenEXR's thread
// pool stays unused: when an allocation of one of its tasks fails, the pool waits for that task
// for ever (reads are a little slower, docs/PERFORMANCE.md; writes are unchanged).
void quiet_library() {
  static const bool quiet = OIIO::attribute("debug", 0) && OIIO::attribute("exr_threads", -1);
  (void)quiet;
}

std::string shown_input(const std::string& name) {
  return is_stream(name) ? std::string("standard input") : "'" + name + "'";
}

std::string shown_output(const std::string& name) {
  return is_stream(name) ? std::string("standard output") : "'" + name + "'";
}

// OpenImageIO keeps the last error of every object and of the library; taking it clears it.
template <class Object>
std::string error_of(Object& object) {
  std::string all = object.geterror();
  if (all.empty()) all = OIIO::geterror();
  // Plugins often report one fault several times, a line each: every distinct line once.
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
      lines.push_back(line);
  }
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " ") + line;
  return text;
}

[[noreturn]] void fail(ImageFileFailure failure, const std::string& message) {
  throw ImageFileError(failure, message);
}

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// A read that failed: for want of memory std::bad_alloc, as everywhere; otherwise its reason.
[[noreturn]] void fail_read(const std::string& shown, int error) {
  if (error == ENOMEM) throw std::bad_alloc();
  fail(error == EACCES ? ImageFileFailure::not_permitted : ImageFileFailure::damaged,
       shown + " cannot be read: " + std::strerror(error));
}

// Why a file that should be read cannot be opened at all, checked before any plugin sees it.
// Returns a regular file opened for reading, with its size in *size (0 when it reports none:
// those of /proc); null for a pipe or a device, which are opened when they are read, by their
// content (a pipe opened and closed again would lose its writer and what it wrote).
std::FILE* open_readable(const std::string& name, std::uint64_t* size) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    if (errno == EACCES)
      fail(ImageFileFailure::not_permitted,
           "'" + name + "' cannot be read: permission denied on its folder");
    fail(ImageFileFailure::missing, "'" + name + "' does not exist; check the name and the folder");
  }
  if (S_ISDIR(st.st_mode))
    fail(ImageFileFailure::folder, "'" + name + "' is a folder, not an image file; name a file in it");
  *size = 0;
  if (!S_ISREG(st.st_mode)) return nullptr;
  std::FILE* file = std::fopen(name.c_str(), "rbe");
  if (!file) fail_read("'" + name + "'", errno);
  *size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  return file;
}

// The rest of a stream, appended to bytes.
void read_stream(std::FILE* stream, const std::string& shown, std::vector<unsigned char>* bytes) {
  unsigned char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + got);
  if (std::ferror(stream)) fail_read(shown, errno);
}

// A PNG file up to this size is read whole and decoded from memory; a larger one is checked and
// decoded through its open file.
constexpr std::uint64_t kHeldFileBytes = std::uint64_t(256) << 20;

// The transfer buffer of ImageReader::read_rows: rows are fetched about this many bytes at a time.
constexpr std::size_t kBandBytes = std::size_t(4) << 20;

bool starts_with(const std::vector<unsigned char>& bytes, std::size_t at, const char* magic,
                 std::size_t length) {
  return bytes.size() >= at + length && std::memcmp(bytes.data() + at, magic, length) == 0;
}

// The plugin for a file's first bytes, "" when none of these formats: the formats a pipe is
// read in, and the test that tells a damaged file of a known format from an unknown format.
std::string sniff_format(const std::vector<unsigned char>& b) {
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts_with(b, 0, "\xff\xd8\xff", 3)) return "jpeg";
  if (starts_with(b, 0, "II*\0", 4) || starts_with(b, 0, "MM\0*", 4) ||
      starts_with(b, 0, "II+\0", 4) || starts_with(b, 0, "MM\0+", 4))
    return "tiff";
  if (starts_with(b, 0, "v/1\x01", 4)) return "openexr";
  if (starts_with(b, 0, "RIFF", 4) && starts_with(b, 8, "WEBP", 4)) return "webp";
  if (starts_with(b, 4, "ftyp", 4)) return "heif";
  if (starts_with(b, 0, "BM", 2)) return "bmp";
  if (starts_with(b, 0, "GIF8", 4)) return "gif";
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return "pnm";
  if (starts_with(b, 0, "\0\0\0\x0cjP  ", 8) || starts_with(b, 0, "\xff\x4f\xff\x51", 4))
    return "jpeg2000";
  return "";
}

// Standard input, a pipe, a device or a file that reports no size, read whole into memory:
// its first bytes are read and must start like an image before the rest is read, so that an
// endless stream of something else (/dev/zero, /dev/urandom) is refused at once.
// `opened` is the file when it is a regular one (already open), null otherwise.
std::vector<unsigned char> read_by_content(const std::string& name, const std::string& shown,
                                           std::FILE* opened) {
  const bool stream = !opened;
  std::FILE* file = opened ? opened : is_stream(name) ? stdin : std::fopen(name.c_str(), "rb");
  if (!file) fail_read(shown, errno);
  std::vector<unsigned char> bytes(16);
  try {
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    if (std::ferror(file)) fail_read(shown, errno);
    if (bytes.empty())
      fail(ImageFileFailure::damaged, is_stream(name) ? "standard input is empty; pipe an image into it"
                                                      : shown + " is empty; copy it again or re-export it");
    if (sniff_format(bytes).empty() && stream)
      fail(ImageFileFailure::unknown_format,
           shown + " is not in an image format read from a pipe (PNG, JPEG, TIFF, OpenEXR, WebP, "
           "BMP, GIF, PNM, JPEG 2000)" + (is_stream(name) ? "; name the file instead" : ""));
    if (sniff_format(bytes).empty())
      fail(ImageFileFailure::unknown_format, shown + " is not in an image format pyrdenoise reads (" +
                                                 kFormatsRead + "); convert it to one of them");
    read_stream(file, shown, &bytes);
  } catch (...) {
    if (file != stdin && file != opened) std::fclose(file);
    throw;
  }
  if (file != stdin && file != opened) std::fclose(file);
  return bytes;
}

// Does an OpenImageIO error say that memory ran out (libjpeg's, libpng's, libtiff's words, or
// a std::bad_alloc a plugin caught)? libpng creates its structures unless their allocation fails.
bool says_no_memory(const std::string& why) {
  for (const char* words : {"nsufficient memory", "ut of memory", "annot allocate memory", "std::bad_alloc",
                            "Could not create PNG read structure", "Could not create PNG write structure",
                            "Could not create PNG info structure"})
    if (why.find(words) != std::string::npos) return true;
  return false;
}

// The error of a plugin's call that failed, as error_of gives it; std::bad_alloc instead when
// it says that memory ran out.
template <class Object>
std::string failure_of(Object& object) {
  std::string why = error_of(object);
  if (says_no_memory(why)) throw std::bad_alloc();
  return why;
}

// The signature that opens a JPEG's XMP segment (APP1), its NUL included.
const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";
constexpr std::size_t kXmpSignatureBytes = sizeof kXmpSignature;
constexpr std::size_t kJpegSegmentBytes = 65533;  // a segment's payload at most

// Walks a JPEG's segments before its image data: visit(marker, at, length) for each, at the
// segment's first byte (0xff), length its bytes in all. Stops at the start of scan, at the end
// of the image or at a segment that does not parse.
template <class Visit>
void walk_jpeg_segments(const std::vector<unsigned char>& b, Visit visit) {
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xff) {
    const unsigned marker = b[pos + 1];
    if (marker == 0xda || marker == 0xd9) return;
    const std::size_t length = 2 + ((std::size_t(b[pos + 2]) << 8) | b[pos + 3]);
    if (length < 4 || pos + length > b.size()) return;
    visit(marker, pos, length);
    pos += length;
  }
}

bool is_xmp_segment(const std::vector<unsigned char>& b, unsigned marker, std::size_t at,
                    std::size_t length) {
  return marker == 0xe1 && length >= 4 + kXmpSignatureBytes &&
         std::memcmp(&b[at + 4], kXmpSignature, kXmpSignatureBytes) == 0;
}

// The XMP packet of a JPEG, "" when it has none.
std::string jpeg_xmp_packet(const std::vector<unsigned char>& b) {
  std::string packet;
  walk_jpeg_segments(b, [&](unsigned marker, std::size_t at, std::size_t length) {
    if (packet.empty() && is_xmp_segment(b, marker, at, length))
      packet.assign(reinterpret_cast<const char*>(&b[at + 4 + kXmpSignatureBytes]),
                    length - 4 - kXmpSignatureBytes);
  });
  return packet;
}

// The JPEG with packet as its XMP segment, in place of any it had, after its EXIF segment
// (or its JFIF segment, or its start). Pre: the packet fits a segment.
std::vector<unsigned char> with_jpeg_xmp(const std::vector<unsigned char>& b,
                                         const std::string& packet) {
  std::vector<std::pair<std::size_t, std::size_t>> xmp;  // the old XMP segments
  std::size_t insert = 2;
  bool exif = false;
  walk_jpeg_segments(b, [&](unsigned marker, std::size_t at, std::size_t length) {
    if (is_xmp_segment(b, marker, at, length)) {
      xmp.emplace_back(at, length);
    } else if (!exif && marker == 0xe1 && length >= 10 && std::memcmp(&b[at + 4], "Exif\0\0", 6) == 0) {
      exif = true;
      insert = at + length;
    } else if (!exif && marker == 0xe0 && at == 2) {
      insert = at + length;
    }
  });
  const std::size_t length = 2 + kXmpSignatureBytes + packet.size();
  std::vector<unsigned char> segment = {0xff, 0xe1, static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length & 0xff)};
  segment.insert(segment.end(), kXmpSignature, kXmpSignature + kXmpSignatureBytes);
  segment.insert(segment.end(), packet.begin(), packet.end());
  std::vector<unsigned char> out;
  out.reserve(b.size() + segment.size());
  std::size_t pos = 0;
  bool inserted = false;
  for (std::size_t k = 0; k <= xmp.size(); ++k) {
    const std::size_t end = k < xmp.size() ? xmp[k].first : b.size();
    if (!inserted && insert <= end) {
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                 b.begin() + static_cast<std::ptrdiff_t>(insert));
      out.insert(out.end(), segment.begin(), segment.end());
      pos = insert;
      inserted = true;
    }
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
               b.begin() + static_cast<std::ptrdiff_t>(end));
    if (k < xmp.size()) pos = xmp[k].first + xmp[k].second;
  }
  return out;
}

// OpenImageIO's TIFF plugin cuts a text tag to its first 65536 bytes.
constexpr std::size_t kTiffTextCut = 65536;

// Puts back the text tags of a TIFF's first directory that OpenImageIO cut (the description,
// artist, copyright, make, model, ...): read_at(offset, count) gives the file's bytes there
// (fewer at its end). A classic TIFF only; anything that does not parse is left as it is.
template <class ReadAt>
void restore_cut_tiff_text(ReadAt read_at, OIIO::ParamValueList* metadata) {
  static const std::pair<unsigned, const char*> kTags[] = {
      {269, "DocumentName"}, {270, "ImageDescription"}, {271, "Make"},   {272, "Model"},
      {285, "PageName"},     {305, "Software"},         {306, "DateTime"}, {315, "Artist"},
      {316, "HostComputer"}, {33432, "Copyright"}};
  const std::string head = read_at(0, 8);
  if (head.size() < 8 || (head.compare(0, 4, "II*\0", 4) != 0 && head.compare(0, 4, "MM\0*", 4) != 0))
    return;
  const bool little = head[0] == 'I';
  const auto number = [little](const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      const std::uint32_t byte = static_cast<unsigned char>(b[at + (little ? bytes - 1 - k : k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  const std::uint32_t ifd = number(head, 4, 4);
  const std::string count_bytes = read_at(ifd, 2);
  if (count_bytes.size() < 2) return;
  const std::uint32_t entries = number(count_bytes, 0, 2);
  const std::string table = read_at(ifd + 2, std::size_t(entries) * 12);
  for (std::size_t e = 0; e + 12 <= table.size(); e += 12) {
    const std::uint32_t tag = number(table, e, 2), type = number(table, e + 2, 2);
    const std::uint32_t count = number(table, e + 4, 4);
    if (type != 2 || count <= kTiffTextCut) continue;
    for (const auto& known : kTags) {
      if (known.first != tag) continue;
      const auto p = metadata->find(known.second);
      if (p == metadata->end() || p->type() != TypeDesc::STRING ||
          std::strlen(*static_cast<const char* const*>(p->data())) != kTiffTextCut)
        break;
      std::string text = read_at(number(table, e + 8, 4), count);
      text = text.substr(0, text.find('\0'));
      if (text.size() > kTiffTextCut) metadata->attribute(known.second, text);
      break;
    }
  }
}

// The big-endian 32-bit number at p, as PNG stores chunk lengths.
std::uint32_t png_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Are the PNG's chunks all there, each with its checksum, up to the end chunk? libpng would
// find out as well, but it tells standard error so under OpenImageIO. Reads the file through
// `read` a block at a time.
bool png_is_complete(const ReadAt& read) {
  std::vector<unsigned char> block(std::size_t(1) << 16);
  for (std::uint64_t pos = 8;;) {
    unsigned char head[8], stored[4];
    if (read(head, 8, pos) != 8) return false;
    uLong crc = crc32_z(0, head + 4, 4);
    std::uint64_t at = pos + 8;
    for (std::uint64_t left = png_be32(head); left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (read(block.data(), n, at) != n) return false;
      crc = crc32_z(crc, block.data(), n);
      at += n;
      left -= n;
    }
    if (read(stored, 4, at) != 4 || crc != png_be32(stored)) return false;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
    pos = at + 4;
  }
}

// An output file in memory that can be read back as it is written: libtiff reads its own
// directories again while it writes EXIF ones, which OpenImageIO's IOVecOutput cannot serve.
class MemoryFile : public OIIO::Filesystem::IOProxy {
 public:
  explicit MemoryFile(std::vector<unsigned char>* bytes) : IOProxy("", Write), bytes_(bytes) {}
  const char* proxytype() const override { return "memoryfile"; }
  size_t size() const override { return bytes_->size(); }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    if (offset < 0 || std::uint64_t(offset) >= bytes_->size()) return 0;
    const size_t got = std::min<size_t>(size, bytes_->size() - size_t(offset));
    std::memcpy(buf, bytes_->data() + offset, got);
    return got;
  }
  size_t read(void* buf, size_t size) override {
    const size_t got = pread(buf, size, m_pos);
    m_pos += int64_t(got);
    return got;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    if (offset < 0) return 0;
    if (bytes_->size() < size_t(offset) + size) bytes_->resize(size_t(offset) + size);
    std::memcpy(bytes_->data() + offset, buf, size);
    return size;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t put = pwrite(buf, size, m_pos);
    m_pos += int64_t(put);
    return put;
  }

 private:
  std::vector<unsigned char>* bytes_;
};

// The sample type rows are exchanged with OpenImageIO in: the file's own for 8 and 16 bits
// (converted exactly here), float for everything else.
TypeDesc transfer_type(TypeDesc stored) {
  if (stored == TypeDesc::UINT8 || stored == TypeDesc::UINT16) return stored;
  return TypeDesc::FLOAT;
}

float to_scale(TypeDesc type, const unsigned char* row, std::size_t i) {
  if (type == TypeDesc::UINT8) return static_cast<float>(row[i]);
  if (type == TypeDesc::UINT16)
    return static_cast<float>(reinterpret_cast<const std::uint16_t*>(row)[i] / 257.0);
  return reinterpret_cast<const float*>(row)[i] * 255.0f;
}

void from_scale(TypeDesc type, float v, unsigned char* row, std::size_t i) {
  if (type == TypeDesc::FLOAT) {
    reinterpret_cast<float*>(row)[i] = v / 255.0f;
    return;
  }
  if (type == TypeDesc::UINT8)
    row[i] = quantise8(v);
  else
    reinterpret_cast<std::uint16_t*>(row)[i] = quantise16(v);
}

ImageInfo info_of(const OIIO::ImageSpec& spec, const std::string& format) {
  ImageInfo info;
  info.width = static_cast<std::size_t>(std::max(spec.width, 0));
  info.height = static_cast<std::size_t>(std::max(spec.height, 0));
  info.channels = static_cast<std::size_t>(std::max(spec.nchannels, 0));
  info.alpha_channel = spec.alpha_channel;
  info.format = format;
  info.sample_type = spec.channelformats.empty() ? spec.format : TypeDesc(TypeDesc::FLOAT);
  info.channel_names = spec.channelnames;
  info.metadata = spec.extra_attribs;
  return info;
}

// The extension of a file name, lower case without the dot; "" when there is none.
std::string extension_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot + 1 == name.size() || dot == (slash == std::string::npos ? 0 : slash + 1))
    return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Is ext among the extensions of a plugin list ("format:ext,ext;format:ext...")?
bool listed_extension(const std::string& list, const std::string& ext) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find_first_of(",;:", pos);
    if (end == std::string::npos) end = list.size();
    if (list.compare(pos, end - pos, ext) == 0 && (pos == 0 || list[pos - 1] != ';')) return true;
    pos = end + 1;
  }
  return false;
}

// The output's metadata: the input's, less what describes the input's own encoding.
OIIO::ParamValueList carried_metadata(const ImageInfo& like, const std::string& format) {
  OIIO::ParamValueList kept;
  for (const OIIO::ParamValue& p : like.metadata) {
    const std::string name = p.name().string();
    if (OIIO::Strutil::iequals(name, "oiio:BitsPerSample")) continue;
    const bool encoding = OIIO::Strutil::iequals(name, "Compression") ||
                          OIIO::Strutil::iequals(name, "CompressionQuality") ||
                          OIIO::Strutil::istarts_with(name, like.format + ":");
    if (encoding && format != like.format) continue;
    kept.push_back(p);
  }
  return kept;
}

// The kinds of metadata a description holds, as named in messages.
std::vector<std::string> metadata_kinds(const OIIO::ParamValueList& metadata) {
  const auto has = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (metadata.find(name) != metadata.cend()) return true;
    return false;
  };
  const auto has_prefix = [&](const char* prefix) {
    for (const OIIO::ParamValue& p : metadata)
      if (OIIO::Strutil::istarts_with(p.name(), prefix)) return true;
    return false;
  };
  std::vector<std::string> kinds;
  if (has({"ICCProfile"})) kinds.push_back("ICC profile");
  if (has_prefix("Exif:") || has({"ExposureTime", "FNumber"})) kinds.push_back("EXIF");
  if (has_prefix("IPTC:")) kinds.push_back("IPTC");
  const auto orientation = metadata.find("Orientation");
  if (orientation != metadata.cend() && orientation->get_int() != 1) kinds.push_back("orientation");
  if (has({"XResolution"})) kinds.push_back("resolution");
  if (has({"ImageDescription", "Artist", "Copyright", "Keywords"})) kinds.push_back("text");
  return kinds;
}

// The bytes of a metadata item: its strings' lengths or its data's size.
std::size_t metadata_bytes(const OIIO::ParamValue& p) {
  if (p.type().basetype != TypeDesc::STRING) return p.datasize();
  std::size_t bytes = 0;
  const char* const* strings = static_cast<const char* const*>(p.data());
  for (int k = 0; k < p.nvalues(); ++k) bytes += strings[k] ? std::strlen(strings[k]) : 0;
  return bytes;
}

// The bytes of the JPEG segments OpenImageIO's plugin writes from an ImageSpec's metadata, each with
// its header: EXIF (APP1), IPTC (APP13, in a Photoshop resource), XMP (APP1) and the comment
// that holds the description. (The ICC profile is split over as many APP2 segments as it needs.)
std::vector<std::size_t> jpeg_segment_bytes(const OIIO::ImageSpec& spec) {
  std::vector<char> exif, iptc;
  OIIO::encode_exif(spec, exif);
  OIIO::encode_iptc_iim(spec, iptc);
  const std::size_t xmp = OIIO::encode_xmp(spec, true).size();
  const OIIO::ParamValue* description = spec.find_attribute("ImageDescription", TypeDesc::STRING);
  return {6 + exif.size(), iptc.empty() ? 0 : 26 + iptc.size(), xmp == 0 ? 0 : 29 + xmp,
          description ? metadata_bytes(*description) + 1 : 0};
}

// A JPEG segment holds at most 65533 bytes, and the plugin ends the process ("Bogus marker
// length") when one would be longer. While a segment would be, the largest item whose removal
// shrinks it is left out of spec. Returns the items left out, as "NAME (N bytes, too large)".
// Throws ImageFileError unknown_format (naming shown) when no item shrinks it.
std::vector<std::string> fit_jpeg_segments(OIIO::ImageSpec* spec, const std::string& shown) {
  // The sizes are those the plugin writes; a small margin for what it may add to the blocks.
  const std::size_t limits[] = {kJpegSegmentBytes - 16, kJpegSegmentBytes - 16,
                                kJpegSegmentBytes - 16, kJpegSegmentBytes};
  std::vector<std::string> left_out;
  for (;;) {
    const std::vector<std::size_t> sizes = jpeg_segment_bytes(*spec);
    std::size_t over = 0;
    while (over < sizes.size() && sizes[over] <= limits[over]) ++over;
    if (over == sizes.size()) return left_out;
    OIIO::ParamValueList& items = spec->extra_attribs;
    std::vector<std::size_t> order(items.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return metadata_bytes(items[a]) > metadata_bytes(items[b]);
    });
    std::size_t largest = items.size();
    for (const std::size_t k : order) {
      if (items[k].name() == "Software") continue;
      OIIO::ImageSpec without = *spec;
      without.extra_attribs.erase(without.extra_attribs.begin() + static_cast<std::ptrdiff_t>(k));
      if (jpeg_segment_bytes(without)[over] < sizes[over]) {
        largest = k;
        break;
      }
    }
    if (largest == items.size())
      fail(ImageFileFailure::unknown_format,
           "cannot write " + shown + ": its metadata do not fit a JPEG segment; use .tif or .png");
    left_out.push_back(items[largest].name().string() + " (" +
                       std::to_string(metadata_bytes(items[largest])) + " bytes, too large)");
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(largest));
  }
}

// The metadata an encoded file holds, read back from its header; nullopt when it cannot be.
bool encoded_metadata(const std::vector<unsigned char>& bytes, const std::string& format,
                      OIIO::ParamValueList* metadata) {
  OIIO::Filesystem::IOMemReader memory(bytes.data(), bytes.size());
  void* proxy = &memory;
  OIIO::ImageSpec config;
  config.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format, false, &config, &memory);
  OIIO::ImageSpec spec;
  if (!input || !input->supports("ioproxy") || !input->open("-", spec, config)) {
    OIIO::geterror();
    return false;
  }
  *metadata = spec.extra_attribs;
  return true;
}

}  // namespace

ImageReader::ImageReader(const std::string& name) : shown_(shown_input(name)), name_(name) {
  quiet_library();
  OIIO::ImageSpec config;
  // Colour samples as stored: formats whose alpha is unassociated (PNG, TIFF with unassociated
  // alpha, ...) are not premultiplied on the way in.
  config.attribute("oiio:UnassociatedAlpha", 1);
  // Standard input, pipes, devices and files that report no size are read whole into memory,
  // and so are a JPEG (JpegDecoder decodes it from there) and a PNG of up to kHeldFileBytes
  // (its completeness check reads it whole anyway): each is read once, and decoded from the
  // bytes. Other files are opened once, checked and decoded through that open file where the
  // plugin takes it (a larger PNG, TIFF, OpenEXR, WebP); the rest the plugin opens by name.
  std::uint64_t size = 0;
  if (!is_stream(name)) file_.reset(open_readable(name, &size));
  const bool by_content = size == 0;
  if (by_content) bytes_ = read_by_content(name, shown_, file_.get());
  in_memory_ = by_content;
  unsigned char head[16];
  const std::string format = sniff_format(std::vector<unsigned char>(head, head + read_at(head, sizeof head, 0)));
  if (!in_memory_ && (format == "jpeg" || (format == "png" && size <= kHeldFileBytes))) {
    read_stream(file_.get(), shown_, &bytes_);
    file_.reset();
    in_memory_ = true;
  }
  check_layout(format, size);
  const bool through_file =
      !in_memory_ && (format == "png" || format == "tiff" || format == "openexr" || format == "webp");
  if (in_memory_ || through_file) {
    if (in_memory_)
      proxy_.reset(new OIIO::Filesystem::IOMemReader(bytes_.data(), bytes_.size()));
    else
      proxy_.reset(new OIIO::Filesystem::IOFile(file_.get(), OIIO::Filesystem::IOProxy::Read));
    void* proxy = proxy_.get();  // a PTR attribute holds the pointer's value
    config.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
    input_ = OIIO::ImageInput::create(format, false, &config, proxy_.get());
    OIIO::ImageSpec spec;
    if (!input_ || !input_->supports("ioproxy") || !input_->open(by_content ? "-" : name, spec, config)) {
      const std::string why = input_ ? error_of(*input_) : OIIO::geterror();
      if (says_no_memory(why)) throw std::bad_alloc();
      if (by_content)
        fail(ImageFileFailure::damaged,
             shown_ + " holds a " + format + " image that cannot be decoded (" + why + ")");
      fail(ImageFileFailure::damaged, "'" + name + "' is a " + format +
                                          " file whose header cannot be decoded (" + why +
                                          "); copy it again or re-export it");
    }
  } else {
    file_.reset();
    errno = 0;
    input_ = OIIO::ImageInput::open(name, &config);
    if (!input_) {
      const int error = errno;
      const std::string why = OIIO::geterror();
      if (error == ENOMEM || says_no_memory(why)) throw std::bad_alloc();
      if (format.empty())
        fail(ImageFileFailure::unknown_format,
             "'" + name + "' is not in an image format pyrdenoise reads (" + kFormatsRead +
                 "); convert it to one of them");
      fail(ImageFileFailure::damaged, "'" + name + "' is a " + format +
                                          " file whose header cannot be decoded (" + why +
                                          "); copy it again or re-export it");
    }
  }
  info_ = info_of(input_->spec(), input_->format_name());
  if (format == "jpeg") check_jpeg_end();
  // A grey or colour JPEG's samples come from JpegDecoder, which refuses damaged data; the
  // plugin's decoder goes, with the coefficients of a progressive file it holds since open.
  if (format == "jpeg" && (info_.channels == 1 || info_.channels == 3)) {
    try {
      own_jpeg_ = JpegDecoder(bytes_.data(), bytes_.size()).decodes_samples();
    } catch (const ImageFileError& e) {
      fail_jpeg(e);
    }
    if (own_jpeg_) {
      input_->close();
      input_.reset();
    }
  }
  if (info_.format == "jpeg") info_.xmp_packet = jpeg_xmp_packet(bytes_);
  if (info_.format == "jpeg" && info_.channels == 3) {
    const JpegLayout layout = jpeg_layout(bytes_.data(), bytes_.size());
    if (layout.components == 3) {
      info_.chroma_columns = layout.chroma_columns;
      info_.chroma_rows = layout.chroma_rows;
    }
  }
  if (info_.format == "tiff") {
    restore_cut_tiff_text(
        [this](std::uint64_t offset, std::size_t count) {
          std::string bytes(count, '\0');
          bytes.resize(read_at(reinterpret_cast<unsigned char*>(&bytes[0]), count, offset));
          return bytes;
        },
        &info_.metadata);
  }
  if (info_.format == "png") {
    // The interlace method is byte 28 of the file: the signature, IHDR's length and type, then
    // width, height, bit depth, colour type, compression and filter.
    unsigned char interlace = 0;
    in_strips_ = read_at(&interlace, 1, 28) == 1 && interlace == 0;
  } else {
    in_strips_ = info_.format == "tiff" || info_.format == "openexr";
  }
}

ImageReader::~ImageReader() {
  if (input_) input_->close();
}

std::vector<float> ImageReader::read_rows(std::size_t first, std::size_t count) {
  if (first > info_.height || count > info_.height - first)
    throw std::out_of_range("rows outside the image");
  const std::size_t nx = info_.width, nc = info_.channels;
  const TypeDesc type = transfer_type(info_.sample_type);
  const std::size_t row_bytes = nx * nc * type.size();
  // The rows come a band at a time through a band's buffer (whole rows of tiles in a tiled
  // file; a JPEG decoded from its top), and the strip's samples are allocated once the first
  // band has decoded: a file that declares more rows than it holds fails before anything of
  // its declared size is allocated.
  const std::size_t tile_rows =
      input_ && input_->spec().tile_width > 0 ? static_cast<std::size_t>(input_->spec().tile_height) : 0;
  const std::size_t band = tile_rows > 0 ? tile_rows : std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(row_bytes, 1));
  std::unique_ptr<JpegDecoder> jpeg;
  if (own_jpeg_) jpeg.reset(new JpegDecoder(bytes_.data(), bytes_.size()));
  const std::size_t end = first + count;
  std::size_t y = tile_rows > 0 ? first / tile_rows * tile_rows : jpeg ? 0 : first;
  std::vector<unsigned char> rows;
  std::vector<float> samples;
  const std::size_t plane = count * nx;
  while (y < end) {
    const std::size_t next = std::min(y + band, tile_rows > 0 ? info_.height : y < first ? first : end);
    rows.resize((next - y) * row_bytes);
    fetch_rows(jpeg.get(), y, next, type, rows.data());
    if (samples.empty()) samples.resize(count * nx * nc);
    for (std::size_t r = std::max(y, first); r < std::min(next, end); ++r) {
      const unsigned char* row = rows.data() + (r - y) * row_bytes;
      for (std::size_t x = 0; x < nx; ++x)
        for (std::size_t c = 0; c < nc; ++c)
          samples[c * plane + (r - first) * nx + x] = to_scale(type, row, x * nc + c);
    }
    y = next;
  }
  return samples;
}

void ImageReader::fetch_rows(JpegDecoder* jpeg, std::size_t begin, std::size_t end, TypeDesc type,
                             unsigned char* rows) {
  if (jpeg) {
    try {
      jpeg->read(rows, end - begin);
    } catch (const ImageFileError& e) {
      fail_jpeg(e);
    }
    return;
  }
  const OIIO::ImageSpec& spec = input_->spec();
  const int nc = static_cast<int>(info_.channels);
  const int y0 = spec.y + static_cast<int>(begin), y1 = spec.y + static_cast<int>(end);
  bool ok = true;
  if (spec.tile_width > 0) {
    ok = input_->read_tiles(0, 0, spec.x, spec.x + spec.width, y0, y1, spec.z, spec.z + 1, 0, nc,
                            type, rows);
  } else if (info_.format == "tiff") {
    // OpenImageIO 2.4's TIFF plugin loses the errors of strips it decodes several at a time
    // (corrupt deflate data read as rows of zeros, with success); row by row it reports them.
    const std::size_t row_bytes = info_.width * info_.channels * type.size();
    for (int y = y0; y < y1 && ok; ++y)
      ok = input_->read_scanline(y, spec.z, type, rows + std::size_t(y - y0) * row_bytes);
  } else {
    ok = input_->read_scanlines(0, 0, y0, y1, spec.z, 0, nc, type, rows);
  }
  if (!ok)
    fail(ImageFileFailure::damaged, shown_ + " is truncated or damaged (" + failure_of(*input_) +
                                        "); copy it again or re-export it");
}

void ImageReader::fail_jpeg(const ImageFileError& e) const {
  fail(ImageFileFailure::damaged, shown_ + " is truncated or damaged: its JPEG data do not decode (" +
                                      e.what() + "); copy it again or re-export it");
}

void ImageReader::check_jpeg_end() const {
  if (!jpeg_layout(bytes_.data(), bytes_.size()).complete)
    fail(ImageFileFailure::damaged, shown_ + " is truncated: its JPEG data end before the "
                                             "end-of-image marker; copy it again or re-export it");
}

void ImageReader::check_layout(const std::string& format, std::uint64_t size) const {
  const std::string damaged = shown_ + " is truncated or damaged: ";
  const std::string again = "; copy it again or re-export it";
  const ReadAt read = [this](unsigned char* into, std::size_t count, std::uint64_t offset) {
    return read_at(into, count, offset);
  };
  if (format == "png" && !png_is_complete(read))
    fail(ImageFileFailure::damaged, damaged + "its PNG chunks end early or fail their checksums" + again);
  // A JPEG's size is checked before the plugin's open, which reads all scans of a progressive
  // file into coefficients of the whole declared size; its end-of-image marker is looked for
  // after it (check_jpeg_end), so that a header that does not decode is told first.
  const JpegLayout layout = format == "jpeg" ? jpeg_layout(bytes_.data(), bytes_.size()) : JpegLayout();
  if (!layout.holds_its_blocks()) {
    check_jpeg_end();
    fail(ImageFileFailure::damaged,
         damaged + "its header declares " + std::to_string(layout.width) + " x " +
             std::to_string(layout.height) + " pixels, more than its " +
             std::to_string(layout.data_bytes) + " bytes of image data can hold" + again);
  }
  if (format != "tiff" && format != "webp") return;
  const std::uint64_t bytes = in_memory_ ? bytes_.size() : size;
  const std::string problem =
      format == "tiff" ? tiff_layout_problem(read, bytes) : webp_layout_problem(read, bytes);
  if (!problem.empty()) fail(ImageFileFailure::damaged, damaged + problem + again);
}

std::size_t ImageReader::read_at(unsigned char* into, std::size_t count, std::uint64_t offset) const {
  if (in_memory_) {
    if (offset >= bytes_.size()) return 0;
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
    std::memcpy(into, bytes_.data() + offset, got);
    return got;
  }
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fileno(file_.get()), into + got, count - got, static_cast<off_t>(offset + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::vector<float> ImageReader::read_all() { return read_rows(0, info_.height); }

DecodedImage read_image_file(const std::string& name) {
  ImageReader reader(name);
  DecodedImage image;
  image.samples = reader.read_all();
  image.info = reader.info();
  return image;
}

namespace {

// The writer plugin for an output name: by its extension, by the input's format for "-" and a
// name without one; null when none writes it.
std::unique_ptr<OIIO::ImageOutput> plugin_for(const std::string& name, const ImageInfo& like) {
  return OIIO::ImageOutput::create(is_stream(name) || extension_of(name).empty() ? like.format : name);
}

}  // namespace

std::string written_format(const std::string& name, const ImageInfo& like) {
  quiet_library();
  const std::unique_ptr<OIIO::ImageOutput> plugin = plugin_for(name, like);
  return plugin ? plugin->format_name() : "";
}

ImageWriter::ImageWriter(const std::string& name, const ImageInfo& like,
                         const WriteSettings& settings)
    : shown_(shown_output(name)), interlace_(settings.interlace) {
  quiet_library();
  const std::string ext = extension_of(name);
  // A plugin whose object could not be allocated: the library says nothing but errno.
  errno = 0;
  const bool by_format = is_stream(name) || ext.empty();
  output_ = plugin_for(name, like);
  if (!output_ && errno == ENOMEM) throw std::bad_alloc();
  if (!output_ && !by_format) {
    OIIO::geterror();
    if (listed_extension(OIIO::get_string_attribute("input_format_list_extensions"), ext) ||
        listed_extension(OIIO::get_string_attribute("extension_list"), ext))
      fail(ImageFileFailure::unknown_format, "'" + name + "': '." + ext +
                                                 "' files can be read but not written; write " +
                                                 kFormatsWritten + " instead");
    fail(ImageFileFailure::unknown_format, "'" + name + "': no image format is known by the "
                                               "ending '." + ext + "'; use " + kFormatsWritten);
  }
  if (!output_)
    fail(ImageFileFailure::unknown_format,
         "cannot write " + shown_ + " in the input's format " + like.format + "; give an output name ending in " + kFormatsWritten);
  const std::string format = output_->format_name();
  // OpenImageIO 2.4's HEIF writer reads beyond the rows it is given (AddressSanitizer shows it),
  // so HEIF and AVIF are read only.
  if (format == "heif")
    fail(ImageFileFailure::unknown_format,
         "cannot write " + shown_ + ": HEIF and AVIF files are read but not written (the "
         "library's HEIF writer is unsafe); use .jpg, .webp, .png or .tif");
  // Checked here, not left to open(): the WebP plugin frees memory it never had after a
  // refused open.
  if ((format == "webp" || format == "gif") && like.channels != 3 && like.channels != 4)
    fail(ImageFileFailure::unknown_format,
         "cannot write " + shown_ + ": " + format + " files hold RGB or RGBA images, this one has " +
             std::to_string(like.channels) + " channel" + (like.channels == 1 ? "" : "s") +
             "; use .png, .tif or .exr");
  if (like.alpha_channel >= 0 && !output_->supports("alpha"))
    fail(ImageFileFailure::unknown_format,
         "cannot write " + shown_ + ": " + format + " files have no alpha channel and the "
         "image has one; use .png, .tif, .exr or .webp");

  // Floating-point samples go to PNG as 16-bit ones, the finest it has (its plugin would take 8).
  const bool floating = like.sample_type.basetype == TypeDesc::FLOAT || like.sample_type.basetype == TypeDesc::HALF;
  OIIO::ImageSpec spec(static_cast<int>(like.width), static_cast<int>(like.height),
                       static_cast<int>(like.channels),
                       floating && format == "png" ? TypeDesc(TypeDesc::UINT16) : like.sample_type);
  if (like.channel_names.size() == like.channels) spec.channelnames = like.channel_names;
  spec.alpha_channel = like.alpha_channel;
  spec.extra_attribs = carried_metadata(like, format);
  if (!settings.software.empty()) spec.attribute("Software", settings.software);
  if (settings.quality > 0) {
    spec.attribute("CompressionQuality", settings.quality);
    if (format == "jpeg") spec.attribute("Compression", "jpeg:" + std::to_string(settings.quality));
  }
  encoded_.reset(new std::vector<unsigned char>);
  proxy_.reset(new MemoryFile(encoded_.get()));
  // TIFF's EXIF directory does not come out whole through a memory proxy, and some plugins
  // take none: those write a scratch file in memory, read back at commit.
  const bool through_file = format == "tiff" || !output_->supports("ioproxy");
  const std::vector<std::string> carried_kinds = metadata_kinds(spec.extra_attribs);

  destination_.reset(new OutputFile);
  if (!destination_->open(name.c_str())) {
    const int error = errno;
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      fail(ImageFileFailure::folder, "cannot write " + shown_ + ": it is a folder");
    const std::string folder = folder_of(name);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      fail(ImageFileFailure::missing,
           "cannot write " + shown_ + ": the folder '" + folder + "' does not exist; create it first");
    if (error == EACCES || error == EPERM || error == EROFS)
      fail(ImageFileFailure::not_permitted,
           "cannot write " + shown_ + ": " + std::strerror(error) + "; choose a folder you may write to");
    fail(ImageFileFailure::write_failed, "cannot write " + shown_ + ": " + std::strerror(error));
  }
  if (through_file) scratch_.reset(new ScratchFile);
  if (format == "jpeg") left_out_ = fit_jpeg_segments(&spec, shown_);
  // The input's XMP packet goes whole into a JPEG (OpenImageIO writes only the fields it maps);
  // any other format, or a packet beyond a segment, loses it (named in dropped_metadata).
  if (!like.xmp_packet.empty()) {
    if (format != "jpeg")
      left_out_.push_back("XMP");
    else if (like.xmp_packet.size() + kXmpSignatureBytes > kJpegSegmentBytes)
      left_out_.push_back("XMP (" + std::to_string(like.xmp_packet.size()) + " bytes, too large)");
    else
      xmp_packet_ = like.xmp_packet;
  }
  if (format == "png") {
    open_png(spec);  // its destination is open already; nothing goes to the plugin's
  } else {
    open_plugin(through_file, scratch_ ? scratch_->path() : name, spec);
    check_scratch();
    info_ = info_of(output_->spec(), format);
  }
  // The kinds the format is asked to keep: those lost with a too large item are named by it.
  for (const std::string& kind : carried_kinds) {
    const std::vector<std::string> given = metadata_kinds(spec.extra_attribs);
    if (std::find(given.begin(), given.end(), kind) != given.end()) input_kinds_.push_back(kind);
  }
}

// A plugin holding a proxy counts as open: the JPEG plugin's destructor then finishes its
// compressor, which is not there until open has gone through (a JPEG output whose folder was
// missing, or whose open ran out of memory, ended by SIGSEGV). So the proxy is handed over
// last, and taken back when the open fails or throws; the plugin's half-made compressor is
// then left unfreed rather than finished.
void ImageWriter::open_plugin(bool through_file, const std::string& path, const OIIO::ImageSpec& spec) {
  if (!through_file) output_->set_ioproxy(proxy_.get());
  bool opened = false;
  try {
    opened = output_->open(path, spec);
  } catch (...) {
    output_->set_ioproxy(nullptr);
    throw;
  }
  if (!opened) {
    output_->set_ioproxy(nullptr);
    fail(ImageFileFailure::unknown_format, "cannot write " + shown_ + " as " + output_->format_name() +
                                               " (" + failure_of(*output_) + "); use another format: " +
                                               kFormatsWritten);
  }
  opened_ = true;
}

namespace {

// Colours divided by their alpha, as OpenImageIO's PNG plugin writes an image whose alpha is
// associated: at gamma 1 in integers (c * max / alpha), otherwise times (max / alpha)^gamma
// truncated; clamped to max; pixels of alpha 0 kept.
template <class T>
void deassociate(T* data, std::size_t pixels, std::size_t channels, std::size_t alpha, float gamma) {
  const unsigned max = std::numeric_limits<T>::max();
  for (std::size_t p = 0; p < pixels; ++p, data += channels) {
    const unsigned a = data[alpha];
    if (a == 0) continue;
    const float scale = gamma == 1.0f ? 0.0f : std::pow(static_cast<float>(max) / a, gamma);
    for (std::size_t c = 0; c < channels; ++c) {
      if (c == alpha) continue;
      const unsigned v = gamma == 1.0f ? data[c] * max / a : static_cast<unsigned>(data[c] * scale);
      data[c] = static_cast<T>(std::min(max, v));
    }
  }
}

}  // namespace

void ImageWriter::deassociate_alpha(unsigned char* rows, std::size_t pixels) const {
  const std::size_t alpha = static_cast<std::size_t>(info_.alpha_channel);
  if (info_.sample_type == TypeDesc::UINT8)
    deassociate(rows, pixels, info_.channels, alpha, gamma_);
  else
    deassociate(reinterpret_cast<std::uint16_t*>(rows), pixels, info_.channels, alpha, gamma_);
}

// The pixels of a PNG go to the library's own PngEncoder (io/io_png.h), which filters them and
// deflates them on all threads as they come; the plugin would deflate them on this thread
// alone. Its metadata (colour space, ICC profile, resolution, offsets, date, text) are those
// the plugin writes: it encodes a one-pixel image of the same description here, whose chunks
// between the header and the data, and after the data, go into the output as they are. The
// plugin's refusals (more than four channels, a profile that does not fit the colour type) are
// those of its open, as for any format.
void ImageWriter::open_png(const OIIO::ImageSpec& spec) {
  OIIO::ImageSpec pixel = spec;
  pixel.width = pixel.height = pixel.full_width = pixel.full_height = 1;
  open_plugin(false, "-", pixel);
  info_ = info_of(output_->spec(), "png");
  info_.width = static_cast<std::size_t>(spec.width);
  info_.height = static_cast<std::size_t>(spec.height);
  const std::vector<unsigned char> zeros(output_->spec().pixel_bytes(true), 0);
  const bool written = output_->write_scanline(output_->spec().y, output_->spec().z, output_->spec().format, zeros.data());
  opened_ = false;  // the plugin is done with; the destructor has no plugin to close
  if (!written || !output_->close())
    fail(ImageFileFailure::write_failed, "cannot write " + shown_ + " (" + failure_of(*output_) + ")");
  PngFormat format;
  format.width = info_.width;
  format.height = info_.height;
  format.channels = info_.channels;
  format.depth = info_.sample_type == TypeDesc::UINT8 ? 8 : 16;
  format.interlace = interlace_;
  const std::vector<unsigned char>& b = *encoded_;
  bool data_seen = false;
  for (std::size_t pos = 8; pos + 12 <= b.size();) {
    const std::size_t length = png_be32(&b[pos]), end = pos + 12 + length;
    if (end > b.size()) break;
    const std::string type(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    if (type == "IDAT") data_seen = true;
    else if (type != "IHDR" && type != "IEND")
      (data_seen ? format.after_data : format.before_data).insert(
          (data_seen ? format.after_data : format.before_data).end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
          b.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  encoded_->clear();
  // The plugin makes the samples of an image whose alpha is associated unassociated, as PNG
  // stores them (its writer divides the colours by the alpha); so does write_rows.
  deassociate_ = info_.alpha_channel >= 0 && !spec.get_int_attribute("oiio:UnassociatedAlpha", 0);
  gamma_ = spec.get_float_attribute("oiio:Gamma", 1.0f);
  png_.reset(new PngEncoder(format));
}

ImageWriter::ScratchFile::ScratchFile() {
  fd_ = memfd_create("pyrdenoise-scratch", MFD_CLOEXEC);
  if (fd_ < 0)
    fail(ImageFileFailure::write_failed,
         "cannot create a scratch file in memory: " + std::string(std::strerror(errno)));
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

ImageWriter::ScratchFile::~ScratchFile() { close(fd_); }

bool ImageWriter::ScratchFile::at_size_limit() const {
  struct rlimit limit;
  struct stat st;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         fstat(fd_, &st) == 0 && static_cast<rlim_t>(st.st_size) >= limit.rlim_cur;
}

// libtiff does not see its writes fail at the file-size limit (its directory writes are not
// checked, and a failed strip leaves its encoder in a state that aborts at the next row): the
// scratch file is looked at after every call, and a plugin whose writes failed is not called again.
void ImageWriter::check_scratch() {
  if (!scratch_ || !scratch_->at_size_limit()) return;
  plugin_failed_ = true;
  fail(ImageFileFailure::write_failed, "cannot write " + shown_ + ": " + std::strerror(EFBIG));
}

std::vector<unsigned char> ImageWriter::ScratchFile::contents() const {
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  ssize_t got;
  for (off_t at = 0; (got = pread(fd_, buffer, sizeof buffer, at)) > 0; at += got)
    bytes.insert(bytes.end(), buffer, buffer + got);
  if (got < 0)
    fail(ImageFileFailure::write_failed,
         "cannot read the scratch file back: " + std::string(std::strerror(errno)));
  return bytes;
}

// An output dropped half-way is given blank rows to its end, so that the plugin closes its
// encoding quietly (libpng would complain on standard error); the bytes are then discarded.
ImageWriter::~ImageWriter() {
  if (!destination_ || !opened_ || plugin_failed_) return;
  // The plugin is closed on a complete image (libpng complains otherwise), in blank strips of
  // about 1 MiB that nothing deflates, so abandoning a large image costs little.
  try {
    const std::size_t row = info_.width * info_.channels;
    const std::size_t strip = std::min(info_.height - next_row_, std::max<std::size_t>(1, (std::size_t{1} << 18) / row));
    const std::vector<float> blank(strip * row, 0.0f);
    while (next_row_ < info_.height)
      write_rows(next_row_, std::min(strip, info_.height - next_row_), blank.data());
  } catch (...) {
  }
  output_->close();
}

void ImageWriter::write_rows(std::size_t first, std::size_t count, const float* samples) {
  if (first != next_row_ || count > info_.height - first)
    throw std::out_of_range("rows out of order or outside the image");
  const std::size_t nx = info_.width, nc = info_.channels;
  const TypeDesc type = transfer_type(info_.sample_type);
  std::vector<unsigned char> rows(count * nx * nc * type.size());
  const std::size_t plane = count * nx;
  for (std::size_t y = 0; y < count; ++y)
    for (std::size_t x = 0; x < nx; ++x)
      for (std::size_t c = 0; c < nc; ++c)
        from_scale(type, samples[c * plane + y * nx + x], rows.data(), (y * nx + x) * nc + c);
  if (png_) {
    if (deassociate_) deassociate_alpha(rows.data(), count * nx);
    png_->add_rows(rows.data(), count);
    next_row_ = first + count;
    return;
  }
  const OIIO::ImageSpec& spec = output_->spec();
  // Handed over in the file's own type (half floats, say), converted here on this thread: the
  // plugin's conversion would start OpenImageIO's thread pool, which hangs or ends the process
  // when one of its threads cannot be started.
  TypeDesc given = type;
  if (spec.channelformats.empty() && spec.format != type) {
    std::vector<unsigned char> native(count * nx * nc * spec.format.size());
    if (!OIIO::convert_pixel_values(type, rows.data(), spec.format, native.data(),
                                    static_cast<int>(count * nx * nc)))
      fail(ImageFileFailure::write_failed, "cannot write " + shown_ + " (no conversion to " +
                                               spec.format.c_str() + ")");
    rows.swap(native);
    given = spec.format;
  }
  // Into a scratch file row by row, so that a write that failed is seen before the next row.
  const std::size_t step = scratch_ ? 1 : count;
  for (std::size_t y = 0; y < count; y += step) {
    const int top = spec.y + static_cast<int>(first + y);
    if (!output_->write_scanlines(top, top + static_cast<int>(step), 0, given,
                                  rows.data() + y * nx * nc * given.size())) {
      check_scratch();
      plugin_failed_ = true;
      fail(ImageFileFailure::write_failed, "cannot write " + shown_ + " (" + failure_of(*output_) + ")");
    }
    check_scratch();
  }
  next_row_ = first + count;
}

void ImageWriter::commit() {
  if (next_row_ != info_.height)
    throw std::logic_error("an image file committed before all its rows were written");
  if (png_) {
    *encoded_ = png_->finish();
    png_.reset();
  } else if (!output_->close()) {
    fail(ImageFileFailure::write_failed, "cannot write " + shown_ + " (" + failure_of(*output_) + ")");
  }
  check_scratch();
  if (scratch_) *encoded_ = scratch_->contents();
  if (!xmp_packet_.empty()) *encoded_ = with_jpeg_xmp(*encoded_, xmp_packet_);
  OIIO::ParamValueList written;
  dropped_ = left_out_;
  if (encoded_metadata(*encoded_, info_.format, &written)) {
    const std::vector<std::string> kept = metadata_kinds(written);
    for (const std::string& kind : input_kinds_)
      if (std::find(kept.begin(), kept.end(), kind) == kept.end()) dropped_.push_back(kind);
  }
  const std::unique_ptr<OutputFile> destination = std::move(destination_);
  if (!destination->write(encoded_->data(), encoded_->size()) || !destination->finish() ||
      !destination->commit()) {
    const int error = errno;
    fail(ImageFileFailure::write_failed,
         "cannot write " + shown_ + ": " + std::strerror(error) +
             (error == ENOSPC || error == EDQUOT ? "; the disk may be full" : ""));
  }
}

void write_image_file(const std::string& name, const DecodedImage& image,
                      const WriteSettings& settings) {
  ImageWriter writer(name, image.info, settings);
  writer.write_rows(0, image.info.height, image.samples.data());
  writer.commit();
}

}  // namespace pyrclean
