// io_png.h - PNG files to planar float images and back, and the PNG encoder of both programs.
//
// The reader decodes any PNG that libpng decodes into an Image on the 0-255 scale; the writers
// quantise a planar float image to 8 or 16 bits per sample (plane/quantise.h) and encode it as
// an Adam7-interlaced PNG. libpng decodes; PngEncoder encodes: it filters the rows itself (the
// choice libpng makes by default) and deflates them in pieces on many threads (PngDeflater,
// io/png_deflate.h), which libpng's own writer, compressing on the calling thread, cannot be
// given. pyrdenoise's PNG outputs (io/image_file.h) are encoded by the same PngEncoder. The
// C-style functions (pyrclean's; the boundary io/io_error.h names) turn every failure into an
// empty result or -1. Nothing is printed:
// libpng's errors and warnings are caught by silent handlers.
//
// A planar image is nx * ny * nc floats, channel-major then row-major: sample (x, y) of channel
// c is at c*nx*ny + y*nx + x, top row first. Channels by nc: 1 grey; 2 grey, alpha; 3 red, green,
// blue; 4 red, green, blue, alpha.
//
// The writers' bytes go through an OutputFile (io/output_file.h): "-" is standard output, a
// device is written in place, anything else is a temporary file in the destination's folder
// linked into place only when complete, so the destination never holds a truncated or empty PNG
// and a failure leaves an existing one as it was. On failure errno says why (the file system's
// reason, ENOMEM for a failed allocation, EINVAL for bad arguments). Writing to a named file may
// read the process umask by setting and restoring it, so the calls that write must not run
// concurrently with other code that creates files. Encoding touches no process state.
#ifndef PYRCLEAN_IO_IO_PNG_H
#define PYRCLEAN_IO_IO_PNG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pyrclean {

// A planar float image as read: its size, channels and samples.
struct Image {
  std::size_t nx = 0, ny = 0, nc = 0;  // width, height, channels
  std::vector<float> samples;          // nx * ny * nc, planar; empty when the read failed
};

// Reads fname ("-": standard input, left open just after the PNG's IEND chunk, so several PNGs
// can follow one another) as 8-bit samples 0.0 ... 255.0: 16-bit files keep the high byte of
// every sample (0x12AB reads as 18), grey files of 1, 2 or 4 bits are scaled to 0-255 (a 1-bit 1
// reads as 255), palette files expand to RGB (nc 3). tRNS chunks never add an alpha channel;
// real alpha channels are kept (nc 2 or 4). Only IHDR, PLTE, IDAT and IEND are decoded: every
// ancillary chunk is skipped unread, so none changes the samples or costs memory. Any side up to
// 2^31 - 1 is read; an image of more than max_samples samples (nx*ny*nc) is refused right after
// the header, before anything is allocated for it.
// Returns the image. Failure (no samples; io_png_read_failure says why): a null name, a
// file that cannot be opened, no PNG signature, any error libpng reports (truncated data, bad
// CRC in a critical chunk, missing IEND, ...), a sample count beyond size_t or max_samples,
// exhausted memory. When the header was read, nx, ny and nc hold its size, so a caller can tell
// "too large" from "unreadable". Throws nothing.
Image io_png_read_f32(const char* fname, std::size_t max_samples = SIZE_MAX);

// Why the last read on the calling thread gave no samples, as a short phrase starting with a
// capital: the system's reason when the file cannot be opened or read ("No such file or
// directory", "Permission denied", ...), "Not a PNG file" (empty, too short or no signature),
// "Truncated or corrupt PNG data", "Too large" (beyond the limit or size_t), "Not enough
// memory"; "" after a read that succeeded.
const char* io_png_read_failure();

// Writes the planar image `data` to fname with 8-bit samples: colour type grey, grey+alpha, RGB
// or RGBA by nc, Adam7 interlacing, no other chunks, encoded by PngEncoder.
// Each float becomes floor(double(v) + 0.5) clamped to 0 ... 255, NaN 0 (-3.2 -> 0, 0.5 -> 1,
// 2.5 -> 3, 254.5 -> 255, 300 -> 255). Returns 0, or -1 on any failure. A null name or data, a
// zero nx, ny or nc, nc above 4, a side above 2^31-1 or nx*ny*nc beyond size_t give -1 before
// any file is touched.
int io_png_write_f32(const char* fname, const float* data, std::size_t nx, std::size_t ny,
                     std::size_t nc);

// Puts into png (replacing what it held) the PNG of the planar image `data`, touching no file:
// at depth 8 the exact bytes io_png_write_f32 writes for the same arguments, at depth 16 samples
// floor(double(v) * 257 + 0.5) clamped to 0 ... 65535, NaN 0 (a sample s / 257.0 stored back as
// s), the same bytes on any thread count. Returns 0, or -1 for io_png_write_f32's bad arguments,
// another depth, a null png or exhausted memory. Any number of calls may run at once.
int io_png_encode_f32_depth(const float* data, std::size_t nx, std::size_t ny, std::size_t nc,
                            int depth, std::vector<unsigned char>* png);

// Writes size bytes to fname the way the writers do (through an OutputFile, committed at once):
// 0, or -1 with errno saying why and the destination as it was. A writer is an encode and an
// io_write_file; apart, several images can be encoded at once and written in a fixed order.
int io_write_file(const char* fname, const unsigned char* bytes, std::size_t size);

// What a PngEncoder writes.
//   width, height   1 ... 2^31 - 1
//   channels        1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
//   depth           8 or 16 bits a sample
//   interlace       Adam7 interlacing
//   before_data, after_data  complete chunks (length, type, data, CRC) put between the header
//                   and the image data and between the image data and the end, as they are
struct PngFormat {
  std::size_t width = 0, height = 0, channels = 0;
  int depth = 8;
  bool interlace = false;
  std::vector<unsigned char> before_data, after_data;
};

class PngDeflater;

// Encodes a PNG from interleaved integer rows handed over strip by strip from the top.
//   PngEncoder(format)  throws std::invalid_argument for a format outside PngFormat's ranges,
//     std::bad_alloc.
//   add_rows(samples, count)  the next count rows, count*width*channels samples interleaved,
//     std::uint8_t at depth 8, std::uint16_t (in the machine's byte order) at depth 16. Each
//     row gets the filter type whose bytes, taken as signed, have the least sum of magnitudes
//     (the lowest type on ties); without interlacing the strip is filtered and the pieces of
//     image data it completes deflated here, on the plain threads of plane/tasks.h, so that
//     little is left for finish(); interlaced rows are kept until then. Throws
//     std::out_of_range beyond the last row, std::bad_alloc.
//   finish()  the file: signature, IHDR, before_data, the image data as one zlib stream in IDAT
//     chunks of 64 KiB, after_data, IEND. The bytes depend on the format and the samples only,
//     never on the thread count or on how the rows were cut into strips. Throws
//     std::logic_error before the last row, std::bad_alloc. Pre: called once.
//   Prints nothing; touches no file.
class PngEncoder {
 public:
  explicit PngEncoder(const PngFormat& format);
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  void add_rows(const void* samples, std::size_t count);
  std::vector<unsigned char> finish();

 private:
  void filter_rows(const unsigned char* raw, std::size_t rows, std::size_t n,
                   const unsigned char* prior, std::vector<unsigned char>* out) const;

  PngFormat format_;
  std::size_t pixel_bytes_ = 0, row_bytes_ = 0;
  std::size_t next_row_ = 0;
  std::vector<unsigned char> prior_;  // the last row added, as stored (zeros before the first)
  std::vector<unsigned char> raw_;    // interlaced: every row, as stored
  std::unique_ptr<PngDeflater> deflater_;
};

}  // namespace pyrclean

#endif
