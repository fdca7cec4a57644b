// png_deflate.h - a PNG's image data deflated again in pieces, while the file is being written
// and on many threads at its end.
//
//   A PngDeflater takes a PNG as it grows (written with stored, uncompressed deflate blocks, so
//   that the encoder's serial compression is skipped) and, once the file is complete, replaces
//   its image data (the IDAT chunks) by one zlib stream of the same bytes (the filtered
//   scanlines as they stand, so the same filters and the same samples) deflated at level 6,
//   every other chunk kept byte for byte in its place. Any valid PNG works (palette, interlaced,
//   any bit depth, data stored or compressed).
//
//   The data are cut into pieces of a fixed size, each deflated on its own stream with the
//   32 KiB before it as dictionary and ended on a byte boundary (a sync flush), so that the
//   pieces concatenate into one stream. The pieces are deflated when asked (deflate_taken(),
//   while the rows are written) and the rest at finish(), each time on plain threads
//   (plane/tasks.h), as many as OpenMP is set to. The bytes written depend on the data only, never on the thread
//   count or on how and when the file was handed over.
//
//   Prints nothing; the checksums of the chunks read are not verified (inflating verifies the
//   data's), those of the IDAT chunks written are computed.
#ifndef PYRCLEAN_IO_PNG_DEFLATE_H
#define PYRCLEAN_IO_PNG_DEFLATE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pyrclean {

class PngDeflater {
 public:
  PngDeflater();
  ~PngDeflater();
  PngDeflater(const PngDeflater&) = delete;
  PngDeflater& operator=(const PngDeflater&) = delete;

  // Takes the PNG written so far: png holds the bytes of the previous call unchanged and
  // possibly more after them. Inflates the data of the chunks complete since into pieces. Bytes
  // that are not a PNG it can take stop the work (finish then says so). Throws std::bad_alloc
  // when memory runs out.
  void take(const std::vector<unsigned char>& png);

  // Deflates the pieces complete so far (on up to the OpenMP default thread count) and frees their
  // input. Throws std::bad_alloc when memory runs out.
  void deflate_taken();

  // With png complete (taken before or not): replaces its image data as above and returns true.
  // Returns false, with png unchanged, for bytes that are not such a PNG (no signature, chunks
  // cut short, no IEND, other chunks among the IDAT chunks, image data that do not inflate to
  // exactly the size the header gives). Throws std::bad_alloc when memory runs out, png then
  // unspecified. Pre: called once.
  bool finish(std::vector<unsigned char>* png);

 private:
  enum class Stage { signature, before_data, data, after_data, ended, failed };
  // A piece of the data: `window` bytes of the data before it, then its own bytes.
  struct Piece {
    std::vector<unsigned char> input;
    std::size_t window = 0;
    bool last = false;
    std::vector<unsigned char> output;
  };

  void parse(const std::vector<unsigned char>& png);
  bool inflate_payload(const unsigned char* bytes, std::size_t size);
  void start_piece();
  void deflate_pieces();

  Stage stage_ = Stage::signature;
  std::size_t pos_ = 0;                  // the next chunk of the file
  std::size_t data_begin_ = 0, data_end_ = 0;  // the IDAT chunks' bytes in the file
  std::uint64_t size_ = 0;               // the inflated data's size, from the header
  z_stream inflater_{};
  bool inflating_ = false, stream_ended_ = false;
  std::uint32_t adler_ = 0;
  Piece current_;                        // the piece being inflated
  std::uint64_t current_begin_ = 0;      // its first byte in the data
  std::size_t current_filled_ = 0;       // bytes of its input inflated so far
  std::vector<Piece> pieces_;            // complete pieces in order
  std::size_t deflated_ = 0;             // pieces_[0 .. deflated_) have their output
};

}  // namespace pyrclean

#endif
