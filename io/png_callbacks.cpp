/*
 * Gathers what libpng writes in memory, call after call.
 */
#include "io/png_callbacks.h"

#include <new>
#include <vector>

namespace pyrclean {

void png_append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* bytes = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    bytes->insert(bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Does not return; bytes from earlier calls stay in the vector.
  if (!grown) png_error(png, "out of memory");
}

// Each write is already complete.
void png_no_flush(png_structp) {}

}  // namespace pyrclean
