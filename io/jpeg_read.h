// jpeg_read.h - what a JPEG file's bytes can hold, and its samples decoded through libjpeg with
// every sign of damage taken as an error.
//
// libjpeg only warns about entropy-coded data that are corrupt or end early, and fills what it
// could not decode with grey; OpenImageIO's plugin lets those warnings pass and gives the image.
// Here the first such warning ends the decode. Before any decoder sees a file, jpeg_layout walks
// its segments, so that a frame header declaring far more blocks than its data can code (8000 x
// 8000 pixels in 3 kB) is refused before anything the size of the image is allocated.
#ifndef PYRCLEAN_IO_JPEG_READ_H
#define PYRCLEAN_IO_JPEG_READ_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "io/io_error.h"

namespace pyrclean {

// The frame and the scans of a JPEG's own image, from its segments (a thumbnail inside an APP
// segment is skipped with it).
//   complete    the end-of-image marker follows the last scan
//   huffman     a DCT frame with Huffman coding (SOF0, SOF1, SOF2): every 8 x 8 block of every
//               component codes at least one bit in some scan (its DC value), so the data must
//               hold at least `blocks` bits; arithmetic coding, lossless and hierarchical
//               frames have no such floor
//   width, height, components   as the frame header declares them (0 when there is none)
//   blocks      the 8 x 8 blocks of all components, each at its own sampling
//   data_bytes  the bytes of entropy-coded data of all scans (restart markers included)
//   chroma_columns, chroma_rows  how many samples of the first component one sample of the
//               others spans across and down (2, 2 for 4:2:0 chroma; 2, 1 for 4:2:2; 1, 1 for
//               4:4:4, a grey file or none)
struct JpegLayout {
  bool complete = false;
  bool huffman = false;
  std::size_t width = 0, height = 0, components = 0;
  std::uint64_t blocks = 0;
  std::uint64_t data_bytes = 0;
  unsigned chroma_columns = 1, chroma_rows = 1;
  // Whether the data can hold the frame's blocks (always for frames without the floor).
  bool holds_its_blocks() const { return !huffman || data_bytes * 8 >= blocks; }
};

// Walks the segments of a JPEG file (bytes from its first marker, the file's start).
JpegLayout jpeg_layout(const unsigned char* data, std::size_t size);

// Decodes a grey or colour (YCbCr or RGB) JPEG from memory, row after row from the top, as
// interleaved 8-bit samples (grey, or R G B): the samples OpenImageIO's plugin gives, from the
// same libjpeg with the same settings.
//   JpegDecoder(data, size)  reads the header; data must outlive the decoder. Throws
//     ImageFileError damaged (what(): libjpeg's message, for its caller to put in words),
//     std::bad_alloc when libjpeg runs out of memory.
//   decodes_samples()  false for other colour spaces (CMYK, YCCK), which it does not decode.
//   read(rows, count)  the next count rows into rows (count*width*components bytes); the first
//     call starts the decoder (a progressive file's scans are all read then, into libjpeg's
//     coefficients of the whole image, 128 bytes per 8 x 8 block of each component); after the
//     last row the rest of the file is read to its end-of-image marker. Pre: decodes_samples().
//     Throws ImageFileError damaged (what(): libjpeg's message) for
//     any warning that the data are corrupt or end early ("Corrupt JPEG data: ...", "Premature
//     end of JPEG file") or error, std::bad_alloc, std::out_of_range beyond the last row.
class JpegDecoder {
 public:
  JpegDecoder(const unsigned char* data, std::size_t size);
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool decodes_samples() const;
  void read(unsigned char* rows, std::size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pyrclean

#endif
