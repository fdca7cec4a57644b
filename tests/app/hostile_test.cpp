// The programs as a hostile user and a failing machine run them: failing allocations, a
// file-size limit, full devices, signals, outputs that alias the input or each other, odd
// arguments. Every case ends with its message and exit status, never with a crash; the input is
// never touched and no temporary file is left behind.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using hostile::kKilled;
using testing_support::quote;
using testing_support::ScratchDir;

TEST(Hostile, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string P = "env OMP_NUM_THREADS=2 PYRCLEAN_SEED=1 " + quote(PYRCLEAN_EXE);
  const std::string P1 = "env OMP_NUM_THREADS=1 PYRCLEAN_SEED=1 " + quote(PYRCLEAN_EXE);  // slow enough to be stopped
  const std::string D = quote(PYRDENOISE_EXE);
  const std::string camera = quote(std::string(PYRCLEAN_DATA_DIR) + "/camera.png");
  const std::string run = " in.png 10 d.png n.png f.png ";
  const std::string sigmaRefused = "sigma must be a finite number above 0 and at most 1000000, not ";
  const std::string longName(250, 'a');
  const bool root = geteuid() == 0;
  ScratchDir fixtures;
  const std::string thin = quote(fixtures.file("thin.png"));
  testing_support::write_png(fixtures.file("thin.png"), testing_support::test_image(8192, 1, 1), 8192, 1, 1);
  // A run on one thread that lasts well beyond the half second after which the signal cases
  // stop it (camera alone now finishes within it).
  const std::string slow = quote(fixtures.file("slow.png"));
  testing_support::write_png(fixtures.file("slow.png"), testing_support::test_image(1536, 1536, 1), 1536, 1536, 1);
  hostile::run_cases({
      // an allocation failing anywhere, FFTW included, is the one message, never an abort
      {"1 failed allocations",
#if defined(__SANITIZE_ADDRESS__)
       "true", 0, "", nullptr, nullptr},
#else
       "for n in $(seq 1 37 12000); do FAIL_ALLOC_AT=$n LD_PRELOAD=" + quote(FAIL_ALLOC_LIB) + " " +
           P + run + "1 >out 2>&1; s=$?; [ $s -le 1 ] || echo \"allocation $n: status $s\"; "
           "[ $s -eq 0 ] || tail -1 out | grep -q -e 'memory' -e '^libgomp: ' || { echo \"allocation $n:\"; cat out; }; "
           "done; rm -f out measures.txt d.png n.png f.png",
       0, "", "d.png", nullptr},
#endif
      {"2 file-size limit", "(ulimit -f 1; exec " + P + run + "0)", 1,
       "Error! Unable to write noisy image: File too large", "n.png", nullptr},
      {"3 output named measures.txt", P + " in.png 10 measures.txt n.png f.png 1", 0,
       "Warning! measures.txt not written: it is the input or an output image", "measures.txt", "\x89PNG"},
      {"3 measures.txt linked to the input", "ln -s in.png measures.txt && " + P + run + "1", 0,
       "Warning! measures.txt not written: it is the input or an output image", nullptr, nullptr},
      {"3 measures.txt on a full device", "ln -s /dev/full measures.txt && " + P + run + "1", 0,
       "Warning! measures.txt not written: No space left on device", "d.png", "\x89PNG"},
      {"3 measures.txt a folder", "mkdir measures.txt && " + P + run + "1", 0,
       "Warning! measures.txt not written: Is a directory", "f.png", "\x89PNG"},
      {"3 a complete report replaced", "printf old > measures.txt && " + P + run + "1", 0, "",
       "measures.txt", "BLS-GSM Measurements:\nPSNR= "},
      {"3 concurrent reports", "for i in 1 2 3 4 5 6; do " + P + " in.png 10 d$i.png n$i.png f$i.png 1 >/dev/null & done; "
           "wait; [ $(wc -l < measures.txt) -eq 3 ] && echo three-lines",
       0, "three-lines", "measures.txt", "BLS-GSM Measurements:\nPSNR= "},
      {"4 standard input is an output", P + " - 5 d.png n.png in.png 0 < in.png", 1,
       "Error! Output image would overwrite the input image", "d.png", nullptr},
      {"4 pyrdenoise: standard input is the output", D + " -s 5 - in.png < in.png", 1,
       "the output 'in.png' is the input file", nullptr, nullptr},
      {"5 SIGTERM", "timeout --preserve-status -s TERM 0.5 " + P1 + " " + slow + " 10 d.png n.png f.png 0",
       kKilled, "", "n.png", nullptr},
      {"5 SIGINT", "timeout --preserve-status -s INT 0.5 " + P1 + " " + slow + " 10 d.png n.png f.png 0",
       kKilled, "", "n.png", nullptr},
      {"5 SIGKILL", "timeout --preserve-status -s KILL 0.5 " + P1 + " " + slow + " 10 d.png n.png f.png 0",
       kKilled, "", "n.png", nullptr},
      {"6 a late output fails: earlier outputs stay", "printf old > n.png && printf old > d.png && " + P +
           " in.png 10 d.png n.png /dev/full 0", 1,
       "\nError! Unable to write output difference image: No space left on device", "n.png", "old"},
      {"6 an output that cannot be created fails first", "printf old > n.png && " + P +
           " in.png 10 d.png n.png missing/f.png 0", 1,
       "Error! Unable to write output difference image: No such file or directory", "n.png", "old"},
      {"7 a 254-byte output name", P + " in.png 10 " + longName + ".png n.png f.png 0", 0, "",
       "n.png", "\x89PNG"},
      {"8 a replaced output keeps mode, owner and group",
       "printf old > d.png && chmod 640 d.png && { chown 65534:65534 d.png 2>/dev/null || true; } && " + P + run +
           "0 && stat -c '%u:%g %a' d.png",
       0, (root ? "65534:65534" : std::to_string(geteuid()) + ":" + std::to_string(getegid())) + " 640",
       "d.png", "\x89PNG"},
      {"9 sigma nan", P + " in.png nan d.png n.png f.png 0", 1, "Error! " + sigmaRefused + "'nan'\nUsage:", "n.png", nullptr},
      {"9 sigma inf", P + " in.png inf d.png n.png f.png 0", 1, sigmaRefused + "'inf'", nullptr, nullptr},
      {"9 sigma 1e39", P + " in.png 1e39 d.png n.png f.png 0", 1, sigmaRefused + "'1e39'", nullptr, nullptr},
      {"9 sigma abc", P + " in.png abc d.png n.png f.png 0", 1, sigmaRefused + "'abc'", nullptr, nullptr},
      {"9 sigma empty", P + " in.png '' d.png n.png f.png 0", 1, sigmaRefused + "''", nullptr, nullptr},
      {"9 sigma 0", P + " in.png 0 d.png n.png f.png 0", 1, sigmaRefused + "'0'", nullptr, nullptr},
      {"9 sigma negative", P + " in.png -5 d.png n.png f.png 0", 1, sigmaRefused + "'-5'", nullptr, nullptr},
      {"9 an extra argument", P + run + "0 extra", 1,
       "Error! Too many input parameters: 'extra' after ComputePSNR\nUsage:", "n.png", nullptr},
      {"9 one name for two outputs", P + " in.png 10 d.png d.png f.png 0", 1,
       "Error! Two outputs are the same file: 'd.png' and 'd.png'", "d.png", nullptr},
      {"9 standard output for two outputs", P + " in.png 10 - - f.png 0", 1,
       "Error! Two outputs are the same file: '-' and '-'", nullptr, nullptr},
      {"11 pyrdenoise: sigma beyond the maximum", D + " -e posterior -s 1e10 in.png out.png", 2,
       sigmaRefused + "'1e10'", "out.png", nullptr},
      {"12 the report to a full standard output", P + run + "1 > /dev/full", 1,
       "Error! Unable to write to standard output", nullptr, nullptr},
      {"12 --help to a full standard output", D + " --help > /dev/full", 1,
       "pyrdenoise: cannot write to standard output: No space left on device", nullptr, nullptr},
      {"12 --version to a full standard output", D + " --version > /dev/full", 1,
       "pyrdenoise: cannot write to standard output: No space left on device", nullptr, nullptr},
      {"13 no such file", P + " missing.png 10 d.png n.png f.png 0", 1,
       "Error! Unable to read input image: No such file or directory", nullptr, nullptr},
      {"13 a folder as input", "mkdir dir.png && " + D + " -s 5 dir.png out.png", 1,
       "pyrdenoise: 'dir.png' is a folder, not an image file", nullptr, nullptr},
      {"13 not a PNG", "printf 'not a picture' > in.png && " + D + " -s 5 in.png out.png", 1,
       "pyrdenoise: 'in.png' is not in an image format pyrdenoise reads", nullptr, nullptr},
      {"13 truncated", "head -c 100 " + camera + " > t.png && " + D + " -s 5 t.png out.png", 1,
       "pyrdenoise: 't.png' is truncated or damaged: its PNG chunks end early", nullptr, nullptr},
      {"13 pyrdenoise: a full device", D + " -s 5 in.png /dev/full", 1,
       "pyrdenoise: cannot write '/dev/full': No space left on device", nullptr, nullptr},
      {"14 the progress line ends with the run", P + run + "0; printf '[end]'", 0, " \n[end]", nullptr, nullptr},
      // 1 x 8192 padded for 9 scales was a 1536 x 8704 plane: 76 s and 2 GB
      {"15 a thin image", "timeout 60 " + P + " " + thin + " 10 d.png n.png f.png 0", 0, "", "d.png", "\x89PNG"},
  });
}

}  // namespace
