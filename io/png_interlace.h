// png_interlace.h - a PNG re-encoded with Adam7 interlacing, every other chunk kept.
//
//   png_interlace(&png) replaces the bytes of a complete, non-palette PNG by the same image
//   interlaced: the same header but for the interlace method, the same ancillary chunks (colour
//   profile, text, resolution, EXIF, ...) in the same places before and after the image data,
//   the same samples. An already interlaced PNG is left as it is. Returns false, with png
//   unchanged, for bytes that are not such a PNG (a palette image, a damaged file) or when
//   memory runs out. Prints nothing, throws nothing, keeps no state.
#ifndef PYRCLEAN_IO_PNG_INTERLACE_H
#define PYRCLEAN_IO_PNG_INTERLACE_H

#include <vector>

namespace pyrclean {

bool png_interlace(std::vector<unsigned char>* png);

}  // namespace pyrclean

#endif
