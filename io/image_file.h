// image_file.h - image files of the common formats (PNG, JPEG, TIFF, OpenEXR, WebP, camera raw,
// ... whatever OpenImageIO's plugins read) to planar float images and back, metadata included.
//
// WHAT IT IS
//   OpenImageIO does the coding, except a PNG's pixels, which io_png's PngEncoder encodes (the
//   plugin gives the PNG's metadata chunks); this module opens files and standard streams, tells a missing
//   file from a folder, an unknown format or a damaged file, converts between the file's samples
//   and planar floats on the 0-255 scale, carries the metadata from input to output, and writes
//   through a temporary file that is renamed into place only when complete (OutputFile of
//   io/output_file.h). Every failure a file or a name can cause is an ImageFileError
//   (io/io_error.h) whose message names the file, says what went wrong and what to do; nothing
//   is printed.
//
// DATA LAYOUT
//   Samples are planar as everywhere in the program: channel-major then row-major, sample (x, y)
//   of channel c at c*width*height + y*width + x (for a strip of rows, y counts from its first
//   row). On the 0-255 scale: an 8-bit sample s reads as float(s), a 16-bit one as
//   float(s / 257.0), any other integer type as its fraction of the full range times 255, and a
//   floating-point sample v (half or float) as v * 255 with nothing clamped (so 1.0 is 255 and
//   values outside 0..1 stay outside 0..255).
//
// THREADS
//   A reader or writer object is used from one thread at a time; different objects may work at
//   once. Opening a writer creates a file and must not run concurrently with other code that
//   creates files (see OutputFile). A PNG writer's write_rows and commit run tasks on the
//   library's thread pool (plane/tasks.h).
#ifndef PYRCLEAN_IO_IMAGE_FILE_H
#define PYRCLEAN_IO_IMAGE_FILE_H

#include <OpenImageIO/imageio.h>

#include "io/io_error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyrclean {

class JpegDecoder;
class OutputFile;
class PngEncoder;

// An image file's description: geometry, how its samples are stored, and its metadata.
//   format       OpenImageIO's name of the file format: "png", "jpeg", "tiff", "openexr", ...
//   sample_type  the stored sample type (UINT8, UINT16, HALF, FLOAT, ...); FLOAT when the
//                channels are stored with different types
//   alpha_channel  index of the alpha channel, -1 for none
//   channel_names  the file's names of the channels ("R", "G", "B", "A", "Y", ...)
//   metadata     every attribute the plugin reports (ICC profile, EXIF, XMP, IPTC, resolution,
//                orientation, text, colour space, ...) under OpenImageIO's names, a plain value;
//                a TIFF's text fields whole (OpenImageIO's plugin stops at 65536 bytes)
//   xmp_packet   a JPEG's XMP packet as stored (its fields beyond those OpenImageIO maps to
//                attributes, such as the rating and the label, kept whole); "" for none
//   chroma_columns, chroma_rows  a colour JPEG's chroma sampling (JpegLayout: 2, 2 for 4:2:0);
//                0, 0 when the file does not say (other formats, grey files)
struct ImageInfo {
  std::size_t width = 0, height = 0, channels = 0;
  int alpha_channel = -1;
  std::string format;
  OIIO::TypeDesc sample_type = OIIO::TypeDesc::UINT8;
  std::vector<std::string> channel_names;
  OIIO::ParamValueList metadata;
  std::string xmp_packet;
  unsigned chroma_columns = 0, chroma_rows = 0;
};

// A whole image as read: its description and width*height*channels planar samples (0-255 scale).
struct DecodedImage {
  ImageInfo info;
  std::vector<float> samples;
};

// Reads one image file (its first subimage), the whole image or strips of rows.
//   ImageReader(name)  opens the file once and reads its header; "-" reads all of standard
//     input first, and so do a pipe, a device and a file that reports no size (those of /proc),
//     once their first 16 bytes are those of an image (PNG, JPEG, TIFF, OpenEXR, WebP, BMP,
//     GIF, PNM, JPEG 2000; an endless /dev/zero is refused at once). Before a plugin decodes
//     anything the file's structure is checked against its size: a PNG's chunks and their
//     checksums, a JPEG's end-of-image marker and, for a Huffman-coded one, at least one bit of
//     data for every 8 x 8 block its frame declares; every strip or tile of a TIFF inside the
//     file (and as many as the image needs, uncompressed ones as long as their rows); a
//     WebP's RIFF and chunk sizes. A JPEG and a PNG of up to 256 MiB are read whole
//     and decoded from those bytes, a larger PNG, a TIFF, OpenEXR or WebP through the file opened (other
//     formats, which their plugin opens by name, are opened a second time): what the checks
//     read is what is decoded, and each byte is read once (a larger PNG twice). Throws ImageFileError: missing, folder, not_permitted,
//     unknown_format (no plugin reads it), damaged (a header that does not decode, an empty
//     file, a structure that does not fit the file); std::bad_alloc when memory runs out.
//   info()  the description; valid as long as the reader.
//   read_rows(first, count)  rows first .. first+count-1 as a planar strip of
//     count*width*channels samples. Throws ImageFileError damaged when the data do not decode
//     (a truncated file, bad data; for a grey or colour JPEG also every warning of libjpeg's
//     that its data are corrupt or end early, which the plugin lets pass),
//     std::out_of_range for rows outside the image, std::bad_alloc when memory runs out.
//     Strips may be read in any order; tiled files are read through the tiles the strip
//     touches, a JPEG from its top. The rows are decoded a band of about 4 MiB at a time and
//     the strip is allocated once the first band has decoded.
//   read_all()  the whole image, checked as read_rows checks it (a JPEG to its end-of-image
//     marker).
//   reads_in_strips()  true when read_rows decodes only the rows it is asked for, strip after
//     strip from the top, and checks them as read_all would: a non-interlaced PNG, TIFF and
//     OpenEXR. Other files (an interlaced PNG, JPEG, WebP, camera raw, ...) are decoded whole
//     by their plugin, or checked only as a whole: read them with read_all.
class ImageReader {
 public:
  explicit ImageReader(const std::string& name);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  const ImageInfo& info() const { return info_; }
  std::vector<float> read_rows(std::size_t first, std::size_t count);
  std::vector<float> read_all();
  bool reads_in_strips() const { return in_strips_; }

 private:
  // Refuses a file (of `size` bytes, 0 when read into memory) whose structure does not fit
  // it, as the constructor says: a PNG whose chunks end early or fail their checksums (libpng
  // would say so on standard error), a JPEG, TIFF or WebP whose header declares more than the
  // file holds.
  void check_layout(const std::string& format, std::uint64_t size) const;
  // Refuses a JPEG (in bytes_) whose data end before the end-of-image marker (libjpeg
  // would fill the rest with grey).
  void check_jpeg_end() const;
  // Rows [begin, end) into rows (type, interleaved), from the plugin or, for a JPEG, the
  // decoder (which is at row begin).
  void fetch_rows(JpegDecoder* jpeg, std::size_t begin, std::size_t end, OIIO::TypeDesc type,
                  unsigned char* rows);
  [[noreturn]] void fail_jpeg(const ImageFileError& e) const;

  std::string shown_;                       // the name as messages show it
  // Up to count bytes of the file at offset, from bytes_ or the open file; fewer at its end.
  std::size_t read_at(unsigned char* into, std::size_t count, std::uint64_t offset) const;

  // The file read whole (see the constructor): standard input, a pipe, a device, a file that
  // reports no size, a JPEG, a PNG of up to 256 MiB.
  std::vector<unsigned char> bytes_;
  bool in_memory_ = false;                  // read from bytes_
  // The regular file, open once, while it is read through it (before proxy_, which uses it).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
  bool own_jpeg_ = false;                   // a JPEG whose samples JpegDecoder decodes
  std::unique_ptr<OIIO::Filesystem::IOProxy> proxy_;
  std::unique_ptr<OIIO::ImageInput> input_;
  ImageInfo info_;
  std::string name_;
  bool in_strips_ = false;
};

// Reads a whole image: ImageReader(name).read_all() with its description.
DecodedImage read_image_file(const std::string& name);

// How a writer encodes.
//   quality    1-100 for the lossy formats (JPEG, WebP; JPEG 2000 ignores it),
//              0 for the plugin's default
//   interlace  PNG only: Adam7 interlacing (otherwise PNGs are written progressive-free,
//              row by row, which is smaller)
//   software   the text of the output's software tag ("" keeps the input's)
struct WriteSettings {
  int quality = 0;
  bool interlace = false;
  std::string software;
};

// Writes one image file: format from the name, samples, metadata.
//   ImageWriter(name, like, settings)  picks the format from the name's extension (the input's,
//     like.format, for "-" and for a name without extension), the sample type like.sample_type
//     where the format stores it (otherwise the nearest one it has: a float image becomes
//     16-bit PNG, any JPEG 8-bit), and carries like.metadata except what describes the input's
//     own encoding (compression, bits per sample, the format's private settings), adding the
//     software tag. Then it opens the destination (an OutputFile: the temporary file beside
//     it, or standard output for "-"), so an output that cannot be written fails here, before
//     any work. Throws ImageFileError: unknown_format (no plugin writes that extension, HEIF and
//     AVIF, whose writer reads beyond its rows, or the format cannot hold like's channels), missing (the destination's folder does not exist),
//     folder, not_permitted, write_failed.
//   info()  the description of what will be written (format, sample type after the choice).
//   write_rows(first, count, samples)  a planar strip of count*width*channels samples, strips
//     in order from row 0. Integer formats get floor(v + 0.5) (8 bits) or floor(v * 257 + 0.5)
//     (16 bits) clamped to their range, NaN as 0 (plane/quantise.h); floating-point
//     formats v / 255 unclamped. A PNG whose alpha is associated (the input's description does
//     not say oiio:UnassociatedAlpha) gets its colours divided by the alpha, as OpenImageIO's
//     plugin writes it. A PNG's strip is filtered and the image data it completes deflated
//     here, on the threads OpenMP is set to; interlaced rows wait for commit.
//   commit()  ends the file and renames it into place (for "-": writes it to standard output);
//     throws write_failed with the destination left as it was. A PNG's last data are deflated
//     here (the same bytes on any thread count and strip size); std::bad_alloc when memory runs
//     out for it.
//   dropped_metadata()  after commit: the kinds of the input's metadata ("ICC profile", "EXIF",
//     "IPTC", "orientation" other than normal, "resolution", "text") that the written file does
//     not hold, found by reading its header back (none when it cannot be read back); "XMP" when
//     the input's XMP packet could not go along (only a JPEG output takes it); and each item
//     left out because the format cannot hold it, as "NAME (N bytes, too large)": a JPEG's
//     EXIF, IPTC and comment segments hold 65533 bytes each, and the largest items that make one
//     longer are left out (the plugin would end the process).
//   The destructor discards an uncommitted output: the temporary file goes, an existing
//   destination is untouched.
class ImageWriter {
 public:
  ImageWriter(const std::string& name, const ImageInfo& like, const WriteSettings& settings);
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  const ImageInfo& info() const { return info_; }
  void write_rows(std::size_t first, std::size_t count, const float* samples);
  void commit();
  const std::vector<std::string>& dropped_metadata() const { return dropped_; }

 private:
  // An unnamed file in memory for plugins that must write to a name (its /proc/self/fd path),
  // gone with the object whatever ends the process.
  class ScratchFile {
   public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }
    std::vector<unsigned char> contents() const;
    // True when the file has reached the process's file-size limit (RLIMIT_FSIZE, which counts
    // for files in memory too): a write of the plugin's has then failed, unseen by it.
    bool at_size_limit() const;

   private:
    int fd_ = -1;
    std::string path_;
  };
  // Throws write_failed (File too large) when the scratch file has reached the file-size limit.
  void check_scratch();
  // Opens the plugin on path (the memory proxy unless through_file) and sets opened_. Throws
  // ImageFileError unknown_format when the plugin refuses, std::bad_alloc when memory runs out.
  void open_plugin(bool through_file, const std::string& path, const OIIO::ImageSpec& spec);
  // For a PNG: takes the metadata chunks from the plugin and sets up png_ (see image_file.cpp).
  // Throws as open_plugin, ImageFileError write_failed.
  void open_png(const OIIO::ImageSpec& spec);
  // Divides the colours of `pixels` interleaved pixels (the file's sample type) by their alpha.
  void deassociate_alpha(unsigned char* rows, std::size_t pixels) const;

  std::string shown_;
  ImageInfo info_;
  bool interlace_ = false;
  bool opened_ = false;
  bool plugin_failed_ = false;  // the plugin's writes failed: it is not called again
  std::size_t next_row_ = 0;
  std::vector<std::string> input_kinds_, dropped_;
  std::vector<std::string> left_out_;  // what the output cannot hold: "XMP", "NAME (N bytes, ...)"
  std::string xmp_packet_;              // the input's XMP packet, for a JPEG
  std::unique_ptr<std::vector<unsigned char>> encoded_;
  std::unique_ptr<OIIO::Filesystem::IOProxy> proxy_;
  std::unique_ptr<ScratchFile> scratch_;
  std::unique_ptr<OIIO::ImageOutput> output_;
  std::unique_ptr<OutputFile> destination_;  // null once committed
  std::unique_ptr<PngEncoder> png_;          // a PNG's encoder (the plugin gives its metadata only)
  bool deassociate_ = false;                 // a PNG's colours are divided by their alpha
  float gamma_ = 1.0f;                       // at this gamma
};

// The format ImageWriter(name, like, ...) writes, OpenImageIO's name for it ("png", "jpeg",
// "tiff", "openexr", ...): the plugin the extension of name picks, like.format for "-" and a
// name without extension; "" when no plugin writes it. Creates no file.
std::string written_format(const std::string& name, const ImageInfo& like);

// Writes a whole image: an ImageWriter, one strip of all rows, commit.
void write_image_file(const std::string& name, const DecodedImage& image,
                      const WriteSettings& settings);

}  // namespace pyrclean

#endif
