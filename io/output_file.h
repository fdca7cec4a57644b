// output_file.h - output files that appear complete or not at all.
//
// Every file the programs write (images, the report) goes through an OutputFile: the bytes go to
// a temporary file in the destination's folder, which is synced and only then linked at a new
// destination's name or renamed over an existing one. A destination never holds a truncated or
// empty file, and until the commit an existing one stays as it was. Failures are reported as
// false with errno saying why; the errno of a failed file system call is kept.
#ifndef PYRCLEAN_IO_OUTPUT_FILE_H
#define PYRCLEAN_IO_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace pyrclean {

// Installs handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT (those not ignored) that
// remove every named temporary file of this process, then end it by the same signal with its
// default action; and ignores SIGXFSZ, so that a size beyond RLIMIT_FSIZE is a write error
// (EFBIG). Call it once, at the start of main.
void remove_temporaries_on_signals();

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes an output that was not committed; an in-place output stays as far as it was
  // written.
  ~OutputFile();

  // Prepares the destination; false when it cannot be written, nothing left behind. Call once.
  //   "-"                 standard output, written in place (stdout's buffer is flushed first);
  //   not a regular file  an existing device (/dev/full, /dev/null), pipe or /dev/stdout, opened
  //                       and written in place;
  //   otherwise           a new name or an existing regular file, replaced at the commit. The
  //                       temporary file is unnamed where the file system allows it, else a
  //                       hidden ".pyrXXXXXX" in the destination's folder, so destination names
  //                       of up to 255 bytes work. An unnamed file is linked directly at a new
  //                       name; one that replaces a file gets a hidden name just before the
  //                       rename. A hidden temporary that a killed run left in the folder (one
  //                       of this user's, older than this run and held by no process) is
  //                       removed here. A link to an existing file is followed and its target replaced;
  //                       a dangling link is itself replaced. A new file gets mode
  //                       0666 & ~umask; a replaced one keeps its permission bits and, where the
  //                       process may set them, its owner and group. The replacement is a new
  //                       file: hard links to the old one keep the old content. An existing file
  //                       the process may not write is refused (EACCES).
  // Threads: reads the umask by setting and restoring it, so it must not run concurrently with
  // other code that creates files.
  bool open(const char* name);
  // Appends size bytes; false on any write error.
  bool write(const void* bytes, std::size_t size);
  // Makes everything written reach the file (a temporary file is synced); false on any error.
  // After it, only commit or the destructor.
  bool finish();
  // Everything of the commit but its last system call: an unnamed file that replaces a file is
  // linked at its hidden name. Lets several outputs be put in place one right after the other.
  // Calling it is optional; false when it fails, the destination as it was.
  // Pre: finish() succeeded.
  bool stage();
  // Puts a finished temporary file in place: links an unnamed one at a new name, or renames it
  // over the destination (nothing to do in place); false when that fails, the destination then
  // as it was.
  // Pre: finish() succeeded.
  bool commit();

 private:
  bool open_temporary(const std::string& target, const struct stat* replaced);
  bool link_at(const std::string& name) const;
  bool link_unnamed();

  int fd_ = -1;
  bool in_place_ = false;
  bool unnamed_ = false;    // an O_TMPFILE file not yet linked anywhere
  bool replacing_ = false;  // the destination was an existing file at the open
  int temp_slot_ = -1;     // the signal-cleanup slot of the named temporary file, while it exists
  std::string dir_;        // the destination's folder
  std::string temp_;       // the named temporary file, while it exists
  std::string target_;     // what it is renamed to
};

}  // namespace pyrclean

#endif
