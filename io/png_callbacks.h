// png_callbacks.h - libpng callbacks the PNG modules of io/ share (internal to io/).
//
//   png_append_bytes / png_no_flush
//     A write function that appends libpng's output to the std::vector<unsigned char> given as
//     the io pointer, and a flush that does nothing. A failed allocation is reported to libpng
//     as an error (outside the catch block, so no exception is left behind by the jump).
#ifndef PYRCLEAN_IO_PNG_CALLBACKS_H
#define PYRCLEAN_IO_PNG_CALLBACKS_H

#include <png.h>

void png_append_bytes(png_structp png, png_bytep data, png_size_t length);
void png_no_flush(png_structp);

#endif
