// png_callbacks.h - libpng callbacks the PNG modules of io/ share (internal to io/).
//
//   png_append_bytes / png_no_flush
//     A write function that appends libpng's output to the std::vector<unsigned char> given as
//     the io pointer, and a flush that does nothing. A failed allocation is reported to libpng
//     as an error (outside the catch block, so no exception is left behind by the jump).
//
//   png_be32(p)
//     The big-endian 32-bit number at p, as PNG stores chunk lengths and header fields.
#ifndef PYRCLEAN_IO_PNG_CALLBACKS_H
#define PYRCLEAN_IO_PNG_CALLBACKS_H

#include <png.h>

#include <cstdint>

namespace pyrclean {

void png_append_bytes(png_structp png, png_bytep data, png_size_t length);
void png_no_flush(png_structp);

inline std::uint32_t png_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace pyrclean

#endif
