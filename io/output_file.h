// output_file.h - output files that appear complete or not at all.
//
// WHAT IT IS
//   The commit mechanics of every file the programs write (images, the report). The bytes go to
//   a temporary file in the destination's folder, which is synced and only then linked into
//   place over the destination: a destination never holds a truncated or empty file, and until
//   the commit an existing one stays exactly as it was.
//
// WHERE THE BYTES GO (OutputFile::open)
//   - "-": standard output (anything buffered in stdout is flushed first); written in place.
//   - an existing path that is not a regular file (a device such as /dev/full or /dev/null, a
//     pipe, /dev/stdout): opened and written in place.
//   - otherwise (a new name or an existing regular file): an unnamed temporary file (O_TMPFILE)
//     in the destination's folder, so that nothing is left behind whatever ends the process; on
//     file systems without unnamed files a short hidden name ".pyrXXXXXX" in that folder (so a
//     destination name of up to 255 bytes works). A symbolic link to an existing file is
//     followed and its target replaced, so the link stays; a dangling link is itself replaced.
//     A new file gets mode 0666 & ~umask. A replaced file keeps its permission bits and, where
//     the process may set them, its owner and group. The replacement is a new file: hard links
//     to the old one keep the old content (as cp --remove-destination and editors that save by
//     renaming do). An existing file that may not be written to is refused (EACCES).
//
// CONTRACT
//   open(name)    prepares the destination; false (errno says why) when it cannot be written,
//                 nothing left behind. Call once.
//   write(b, n)   appends n bytes; false (errno says why) on any write error.
//   finish()      everything written reaches the file: flushed, and a temporary file synced;
//                 false (errno) on any error. After it only commit or the destructor.
//   commit()      links a finished temporary file into place over the destination (no-op for
//                 in-place outputs); false (errno) when that fails, the destination then as it
//                 was. Call only after finish() succeeded.
//   destructor    an output that was not committed is removed (in-place outputs stay as far as
//                 they were written).
//   A failure of a file system call keeps its errno; a size beyond what the process may write
//   (RLIMIT_FSIZE) is EFBIG once remove_temporaries_on_signals() has run.
//
// SIGNALS
//   remove_temporaries_on_signals() installs handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and
//   SIGABRT (those not ignored) that remove every named temporary file of this process and then
//   end it by the same signal with its default action, and ignores SIGXFSZ so that exceeding
//   the file-size limit is a write error. Call it once at the start of main. The handlers do
//   only async-signal-safe work (unlink, raise).
//
// THREADS
//   An OutputFile may be opened, written and committed on different threads one after another;
//   distinct OutputFiles are independent. The named fallback reads the process umask by setting
//   and restoring it, so opening must not run concurrently with other code that creates files.
#ifndef PYRCLEAN_IO_OUTPUT_FILE_H
#define PYRCLEAN_IO_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

void remove_temporaries_on_signals();

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool open(const char* name);
  bool write(const void* bytes, std::size_t size);
  bool finish();
  bool commit();

 private:
  bool open_temporary(const std::string& target, const struct stat* replaced);
  bool link_unnamed();

  int fd_ = -1;
  bool in_place_ = false;
  bool unnamed_ = false;   // an O_TMPFILE file not yet linked anywhere
  int temp_slot_ = -1;     // the signal-cleanup slot of the named temporary file, while it exists
  std::string dir_;        // the destination's folder
  std::string temp_;       // the named temporary file, while it exists
  std::string target_;     // what it is renamed to
};

#endif
