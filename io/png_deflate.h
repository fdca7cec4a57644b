// png_deflate.h - a PNG's image data deflated again, in pieces on many threads.
//
//   png_deflate(&png) replaces the image data (the IDAT chunks) of a complete PNG by one zlib
//   stream of the same bytes (the filtered scanlines as they stand, so the same filters and the
//   same samples) deflated at level 6, and leaves every other chunk byte for byte in its place.
//   Meant for a PNG written with stored (uncompressed) deflate blocks, so that the encoder's
//   serial compression is replaced by a parallel one; any valid PNG works (palette, interlaced,
//   any bit depth).
//
//   The data are cut into pieces of a fixed size, each deflated on its own stream with the 32 KiB
//   before it as dictionary and ended on a byte boundary (a sync flush), so that the pieces
//   concatenate into one stream; the pieces run in an OpenMP loop on the threads OpenMP is set
//   to. The bytes written depend on the data only, never on the thread count.
//
//   Returns true when done. Returns false, with png unchanged, for bytes that are not such a PNG
//   (no signature, chunks cut short, other chunks among the IDAT chunks, image data that do not
//   inflate to exactly the size the header gives). Throws std::bad_alloc when memory runs out,
//   png then unspecified. Prints nothing, keeps no state; the checksums of the chunks read are
//   not verified (inflating verifies the data's), those of the IDAT chunks written are computed.
#ifndef PYRCLEAN_IO_PNG_DEFLATE_H
#define PYRCLEAN_IO_PNG_DEFLATE_H

#include <vector>

bool png_deflate(std::vector<unsigned char>* png);

#endif
