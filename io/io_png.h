// io_png.h - PNG files to planar float images and back.
//
// WHAT IT IS
//   The only place where images meet files. The reader decodes any PNG that libpng decodes into
//   a planar float image on the 0-255 scale; the writer quantises a planar float image to 8 bits
//   per sample (or 16, see 16 BITS) and encodes it as an Adam7-interlaced PNG. libpng does the coding; this module
//   picks its settings, converts between libpng's interleaved byte rows and the planar layout,
//   and turns every failure into a null result or -1.
//
// DATA LAYOUT (a "planar image")
//   nx * ny * nc floats, channel-major then row-major: sample (x, y) of channel c is at
//   c*nx*ny + y*nx + x. x runs over the nx columns (width), y over the ny rows (height), top row
//   first. Channels by nc: 1 grey; 2 grey, alpha; 3 red, green, blue; 4 red, green, blue, alpha.
//
// READING
//   io_png_read_f32(fname, &nx, &ny, &nc) returns a malloc'ed planar image; the caller releases
//   it with free(). fname "-" reads standard input, which is left open and positioned just after
//   the PNG's IEND chunk (so several PNGs can follow one another on it).
//   The samples are the 8-bit sample values as floats 0.0 ... 255.0:
//     - 16-bit files keep the high byte of every sample (0x12AB reads as 18);
//     - grey files of 1, 2 or 4 bits are scaled to 0-255 (a 1-bit 1 reads as 255, 2-bit 2 as 170);
//     - palette files are expanded to red, green, blue (nc = 3);
//     - transparency (tRNS) chunks are ignored: they never add an alpha channel, and a palette
//       file with tRNS still reads as nc = 3. Real alpha channels are kept (nc = 2 or 4).
//   Only the critical chunks (IHDR, PLTE, IDAT, IEND) are decoded. Every ancillary chunk (tRNS,
//   gamma, colour profiles, text, ...) is skipped unread, so none of them changes the samples,
//   and a chunk whose length field claims gigabytes costs no memory.
//   io_png_read_f32_max does the same but refuses, before allocating anything for the samples,
//   an image of more than max_samples samples (nx*ny*nc); io_png_read_f32 has no limit of its own
//   beyond what fits in size_t. When the refusal is for size, the three outputs hold the image's
//   size, so a caller can tell "too large" from "unreadable".
//   Any side up to 2^31 - 1 is read (libpng's default limit of a million is lifted); the sample
//   count is checked against the limit right after the header, before anything is allocated.
//   Failure: null for a null argument, a file that cannot be opened, fewer than 4 bytes or no
//   PNG signature (the decoder is then never started), any decoding error libpng reports
//   (truncated data, bad CRC in a critical chunk, missing IEND, ...), a sample count that
//   overflows size_t or exceeds the limit, and an allocation failure. The size outputs may have
//   been written on failure.
//   io_png_read_failure() says why the last read on the calling thread returned null, as a short
//   phrase starting with a capital: the system's reason when the file cannot be opened or read
//   ("No such file or directory", "Permission denied", "Is a directory", ...), "Not a PNG file"
//   (empty, too short or no signature), "Truncated or corrupt PNG data", "Too large" (beyond the
//   limit or size_t), "Not enough memory"; "" after a read that succeeded.
//
// WRITING
//   io_png_write_f32(fname, data, nx, ny, nc) writes 8-bit samples, colour type grey (nc 1),
//   grey+alpha (2), RGB (3) or RGBA (4), Adam7 interlacing, no other chunks, libpng's default
//   compression and filters. Each float becomes floor(double(v) + 0.5) clamped to 0 ... 255;
//   NaN becomes 0 (-3.2 -> 0, 0.49 -> 0, 0.5 -> 1, 2.5 -> 3, 254.5 -> 255, 300 -> 255).
//   Returns 0 on success, -1 on any failure.
//   Arguments are checked before any file is touched: a null name or data pointer, nx, ny or nc
//   of 0, nc above 4, a side above 2^31-1, or nx*ny*nc overflowing size_t give -1 and create
//   nothing.
//   The bytes go through an OutputFile (io/output_file.h): "-" is standard output, a device is
//   written in place, anything else is a temporary file in the destination's folder linked into
//   place only when complete, so the destination never holds a truncated or empty PNG and a
//   failure leaves an existing one as it was. On failure errno says why (the file system's
//   reason, ENOMEM for a failed allocation, EINVAL for bad arguments).
//
// 16 BITS
//   io_png_read_f32_depth(fname, &nx, &ny, &nc, &depth, max_samples) reads like
//   io_png_read_f32_max, except that a 16-bit file keeps all 16 bits: a stored sample s reads as
//   float(s / 257.0), on the same 0-255 scale (0 -> 0.0, 257 -> 1.0, 65535 -> 255.0), and depth
//   is set to 16. Every other file reads exactly as io_png_read_f32 reads it, with depth 8
//   (1/2/4-bit grey and palette files are expanded to 8 bits). A null depth pointer gives null;
//   on failure depth may have been written.
//   io_png_write_f32_depth(fname, data, nx, ny, nc, depth) with depth 8 is io_png_write_f32; with
//   depth 16 it writes 16-bit samples floor(double(v) * 257 + 0.5) clamped to 0 ... 65535, NaN
//   as 0, with everything else as io_png_write_f32 (colour types, Adam7, "-", atomic
//   replacement). Any other depth gives -1 and creates nothing. Reading a 16-bit file and writing
//   its samples back at depth 16 gives every stored sample back exactly (the float lies within
//   0.0001 of s / 257).
//
// ENCODING AND WRITING APART
//   io_png_encode_f32_depth(data, nx, ny, nc, depth, &png) puts into png (replacing what it held)
//   the exact bytes io_png_write_f32_depth would write for the same arguments, and touches no
//   file. Returns 0, or -1 for the same bad arguments, a null png or a failed allocation.
//   io_write_file(fname, bytes, size) writes size bytes to fname the way the PNG writers do
//   (through an OutputFile, committed at once); 0 on success, -1 on any failure (errno says
//   why, the destination as it was). A PNG writer is an encode and an io_write_file. Apart,
//   several images can be encoded at once on different threads and written in a fixed order.
//
// NOTHING IS PRINTED
//   libpng's errors and warnings are caught by silent handlers; failures show only as the result.
//
// THREADS
//   No state outlives a call; every call owns its file, libpng state and buffers and releases
//   them on every path. Encoding touches no process state: any number of io_png_encode_f32_depth
//   calls may run at once. Writing to a named file reads the process umask by setting and
//   restoring it where the system has no unnamed temporary files, so the calls that write
//   must not run concurrently with other code that creates files; the programs open their
//   outputs on their main thread only.
#ifndef PYRCLEAN_IO_IO_PNG_H
#define PYRCLEAN_IO_IO_PNG_H

#include <cstddef>
#include <vector>

float* io_png_read_f32(const char* fname, size_t* nx, size_t* ny, size_t* nc);
int io_png_write_f32(const char* fname, const float* data, size_t nx, size_t ny, size_t nc);

float* io_png_read_f32_max(const char* fname, size_t* nx, size_t* ny, size_t* nc,
                           size_t max_samples);

float* io_png_read_f32_depth(const char* fname, size_t* nx, size_t* ny, size_t* nc, int* depth,
                             size_t max_samples);
int io_png_write_f32_depth(const char* fname, const float* data, size_t nx, size_t ny, size_t nc,
                           int depth);

int io_png_encode_f32_depth(const float* data, size_t nx, size_t ny, size_t nc, int depth,
                            std::vector<unsigned char>* png);
int io_write_file(const char* fname, const unsigned char* bytes, size_t size);

const char* io_png_read_failure();

#endif
