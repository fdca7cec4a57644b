// png_deflate.h - a PNG's image data deflated in pieces on many threads, as the encoder makes
// them.
//
//   A PngDeflater takes the image data (the filtered scanlines) as the encoder makes them and
//   gives them back as one zlib stream in IDAT chunks. The data are cut into pieces of a fixed
//   size, each deflated on its own stream at level 6 with the 32 KiB before it as dictionary
//   and ended on a byte boundary (a sync flush), so that the pieces concatenate into one stream;
//   their Adler-32 checksums are computed with them and combined. The pieces complete so far are
//   deflated when asked (deflate_taken(), while the rows are coming) and the rest at finish(),
//   each time on the plain threads of io/tasks.h, as many as OpenMP is set to. The bytes depend
//   on the data only, never on the thread count or on how the data were handed over.
//
//   Prints nothing. Internal to io/ (io_png.cpp's encoder).
#ifndef PYRCLEAN_IO_PNG_DEFLATE_H
#define PYRCLEAN_IO_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pyrclean {

class PngDeflater {
 public:
  // A deflater for `size` bytes of data. Pre: size > 0.
  explicit PngDeflater(std::uint64_t size);
  PngDeflater(const PngDeflater&) = delete;
  PngDeflater& operator=(const PngDeflater&) = delete;

  // Appends n bytes of the data. Pre: no more than size bytes in all. Throws std::bad_alloc.
  void add(const unsigned char* bytes, std::size_t n);

  // Deflates the pieces complete so far and frees their input. Throws std::bad_alloc.
  void deflate_taken();

  // Appends the zlib stream of all the data to png as IDAT chunks of 64 KiB (the last one
  // shorter). Pre: all size bytes added; called once. Throws std::bad_alloc.
  void finish(std::vector<unsigned char>* png);

 private:
  // A piece of the data: `window` bytes of the data before it, then its own bytes.
  struct Piece {
    std::vector<unsigned char> input;
    std::size_t window = 0;
    bool last = false;
    std::vector<unsigned char> output;
    std::uint32_t adler = 1;  // of its own bytes
    std::size_t own = 0;      // how many they are
  };

  void start_piece();

  std::uint64_t size_;
  std::uint64_t added_ = 0;    // bytes of data taken so far
  Piece current_;              // the piece being filled
  std::vector<Piece> pieces_;  // complete pieces in order
  std::size_t deflated_ = 0;   // pieces_[0 .. deflated_) have their output
};

}  // namespace pyrclean

#endif
