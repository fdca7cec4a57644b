// file_layout.h - does a TIFF's or a WebP's structure fit in the file? Checked from the file's
// bytes before a plugin decodes anything.
//
// libtiff fills strips that lie beyond the end of a cut file with zeros and OpenImageIO passes
// them on as black rows; a WebP's chunks can declare more bytes than the file has. These checks
// find both from the directory and the chunk headers alone, so that a cut file, or a header
// that declares far more than the file holds, is refused before anything the size of the image
// is allocated.
#ifndef PYRCLEAN_IO_FILE_LAYOUT_H
#define PYRCLEAN_IO_FILE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pyrclean {

// Reads up to `count` bytes at `offset` of a file into `into`; returns how many it read (fewer
// at the end of the file).
using ReadAt = std::function<std::size_t(unsigned char* into, std::size_t count, std::uint64_t offset)>;

// For the first image of a TIFF (classic or BigTIFF) of file_size bytes: "" when every strip or
// tile its directory names lies inside the file, there are as many as the image needs and, for
// uncompressed data, each holds the bytes of its rows; otherwise what is wrong, as words to
// follow "is truncated or damaged: " ("its strip 12 of 40 runs 2048 bytes from byte 80896,
// beyond the file's 40960"). A directory that cannot be read is left to libtiff ("").
std::string tiff_layout_problem(const ReadAt& read, std::uint64_t file_size);

// For a WebP of file_size bytes: "" when its RIFF size and every chunk's size fit in the file,
// otherwise what is wrong, as tiff_layout_problem says it.
std::string webp_layout_problem(const ReadAt& read, std::uint64_t file_size);

}  // namespace pyrclean

#endif
