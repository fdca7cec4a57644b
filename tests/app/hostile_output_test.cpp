// The programs' outputs under a hostile run: a file-size limit, metadata larger than an output
// can hold, XMP packets, leftovers of a killed run. Every case ends with its message and exit
// status; the input is never touched and no hidden file is left behind.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using testing_support::quote;
using testing_support::ScratchDir;

// Runs the command given as its arguments and prints the names it created in the working folder
// ("+NAME") and renamed into it (">NAME"), in order, hidden names as "hidden" (inotify: no
// timing, every event is queued).
const char kWatch[] = R"(import ctypes, os, struct, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
libc.inotify_add_watch(fd, b".", 0x100 | 0x80)  # IN_CREATE | IN_MOVED_TO
status = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
log, data = [], b""
try:
    while True:
        data += os.read(fd, 65536)
except BlockingIOError:
    pass
while data:
    wd, mask, cookie, size = struct.unpack("iIII", data[:16])
    name = data[16:16 + size].rstrip(b"\0").decode()
    data = data[16 + size:]
    log.append(("+" if mask & 0x100 else ">") + ("hidden" if name.startswith(".") else name))
print("events:", " ".join(log))
sys.exit(status)
)";

TEST(HostileOutput, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string D = quote(PYRDENOISE_EXE);
  const std::string P = "env OMP_NUM_THREADS=2 PYRCLEAN_SEED=1 " + quote(PYRCLEAN_EXE);
  const std::string run = " in.png 10 d.png n.png f.png 0";
  ScratchDir fixtures;
  testing_support::write_file(fixtures.file("watch.py"), kWatch);
  const std::string watch = "python3 " + quote(fixtures.file("watch.py")) + " ";
  // what a run killed between its link and its rename leaves: a complete hidden file
  const std::string leftover = "cp in.png .pyrAbc123 && ";
  // 256 x 256 of texture: its TIFF is well beyond a 20 kB file-size limit.
  const std::string large = quote(fixtures.file("large.png"));
  testing_support::write_png(fixtures.file("large.png"), testing_support::test_image(256, 256, 1),
                             256, 256, 1);
  hostile::run_cases({
      // a new output is linked at its own name: no hidden name ever holds it
      {"10 new outputs, pyrclean", watch + P + run, 0, "events: +n.png +d.png +f.png\n", "f.png",
       "\x89PNG"},
      {"10 a new output, pyrdenoise", watch + D + " -s 5 in.png o.png", 0, "events: +o.png\n",
       "o.png", "\x89PNG"},
      // a killed run's leftover (this user's, older than the run, locked by no process) goes at
      // the next run in that folder; the runner checks no hidden file is left
      {"10 a leftover removed by pyrclean", leftover + P + run, 0, "", "d.png", "\x89PNG"},
      {"10 a leftover removed by pyrdenoise", leftover + D + " -s 5 in.png o.png", 0, "", "o.png",
       "\x89PNG"},
      {"10 a temporary a live process holds stays",
       leftover + "flock .pyrAbc123 sh -c '" + P + run + " >/dev/null; ls -a' && rm .pyrAbc123", 0,
       "\n.pyrAbc123\n", "d.png", "\x89PNG"},
      {"10 a name of another pattern stays", "cp in.png .pyrAbc12 && " + P + run +
           " >/dev/null && ls -a && rm .pyrAbc12", 0, "\n.pyrAbc12\n", "d.png", "\x89PNG"},
      // replacing: all three get their hidden names before the first rename, and the renames
      // follow one another (nothing that can fail between them)
      {"11 three replacements put in place one after the other",
       P + run + " >/dev/null && " + watch + P + run, 0,
       "events: +hidden +hidden +hidden >n.png >d.png >f.png\n", "n.png", "\x89PNG"},
      // the reason only: "the disk may be full" belongs to ENOSPC and EDQUOT
      {"17 file-size limit, PNG", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.png)", 1,
       "pyrdenoise: cannot write 'o.png': File too large\n", "o.png", nullptr},
      // libtiff missed the failed writes of its scratch file: exit 0 with a cut file, or abort
      {"17 file-size limit, TIFF", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.tif)", 1,
       "pyrdenoise: cannot write 'o.tif': File too large\n", "o.tif", nullptr},
      {"17 a full device keeps its advice", D + " -s 5 in.png - > /dev/full", 1,
       "No space left on device; the disk may be full\n", nullptr, nullptr},
  });
}

}  // namespace
