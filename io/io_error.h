// io_error.h - the one error type of io/: what a file, a name or the file system causes.
//
// Every function of io/ that throws for such a failure throws an ImageFileError: its kind, and
// as what() the whole line a program prints for it after its own name, one line without a line
// end that names the file, says what went wrong and what to do ("'a.jpg' is truncated or
// damaged (...); copy it again or re-export it"); io's internal decoders, which see bytes
// without a name (io/jpeg_read.h), give the decoder's own words, which their caller puts into
// its line. Exhausted memory is std::bad_alloc and a
// caller's mistake std::invalid_argument, std::out_of_range or std::logic_error, as in the rest
// of the library (docs/CONVENTIONS.md). Two boundaries keep the forms their callers are built
// on, each said at its declaration: pyrclean's C-style reader and writers (io/io_png.h: an
// empty Image or -1, errno and io_png_read_failure()) and OutputFile (io/output_file.h: false
// and errno, as the system calls it wraps).
#ifndef PYRCLEAN_IO_IO_ERROR_H
#define PYRCLEAN_IO_IO_ERROR_H

#include <stdexcept>
#include <string>

namespace pyrclean {

// What went wrong with a file; the message of the error says it in words.
enum class ImageFileFailure {
  missing,         // no file of that name (or a folder on its path is missing)
  folder,          // the name is a folder
  not_permitted,   // the file or its folder may not be read or written
  unknown_format,  // no plugin reads this file / none writes this output format
  damaged,         // the file is truncated or its data are corrupt
  unsupported,     // a readable file this program cannot handle (channel layout, size)
  write_failed,    // the output could not be written completely (disk full, ...)
};

// The error for a failure a file or a name causes; what() as above.
class ImageFileError : public std::runtime_error {
 public:
  ImageFileError(ImageFileFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  ImageFileFailure failure() const { return failure_; }

 private:
  ImageFileFailure failure_;
};

}  // namespace pyrclean

#endif
