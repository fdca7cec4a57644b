// pyrdenoise and its reports under a hostile run: finite samples the arithmetic cannot hold,
// the reports of batches (warnings, counts, a batch stopped by a signal, JSON of any file name),
// failing allocations. Every case ends with its message and exit status; the input is never touched and no hidden
// file is left behind.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using testing_support::quote;
using testing_support::ScratchDir;

// Writes a 40 x 36 grey float32 TIFF (one strip, little-endian) of samples 0.5 with a 10 x 10
// block of the value given: python3 float_tiff.py NAME VALUE.
const char kFloatTiff[] = R"(import struct, sys
w, h = 40, 36
pixels = [float(sys.argv[2]) if 10 <= x < 20 and 10 <= y < 20 else 0.5 for y in range(h) for x in range(w)]
data = struct.pack("<%df" % len(pixels), *pixels)
tags = [(256, 3, w), (257, 3, h), (258, 3, 32), (259, 3, 1), (262, 3, 1), (273, 4, 8),
        (277, 3, 1), (278, 3, h), (279, 4, len(data)), (284, 3, 1), (339, 3, 3)]
ifd = struct.pack("<H", len(tags)) + b"".join(
    struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    for tag, kind, value in tags) + struct.pack("<I", 0)
with open(sys.argv[1], "wb") as out:
    out.write(b"II*\0" + struct.pack("<I", 8 + len(data)) + data + ifd)
)";

// Reads JSON lines from standard input as UTF-8 (strictly) and prints each object's members in
// order, "key=value" separated by blanks, a line per object.
const char kJsonLines[] = R"(import json, sys
for line in sys.stdin.buffer.read().decode("utf-8").splitlines():
    def flat(o, prefix=""):
        return " ".join(flat(v, k + ".") if isinstance(v, dict) else prefix + k + "=" + str(v) for k, v in o.items())
    print(flat(json.loads(line)))
)";

// Every allocation number n of a few spread over the run (numbers: a shell list) fails in turn
// (tests/app/fail_alloc.c), four runs at a time, each in a folder of its own beside the inputs:
// the run ends with status 0, or 1 and a last line of pyrdenoise's (or the OpenMP runtime's, or
// libjpeg's, which ends the process itself when the JPEG plugin's encoder runs out of memory)
// with nothing written beside its report; never by a signal, an uncaught exception or an
// assertion, nor a hang, and no hidden file is left.
std::string failed_allocations(const std::string& D, const std::string& run, const std::string& numbers) {
  const std::string one =
      "cd \"$(mktemp -d r.XXXXXX)\" && FAIL_ALLOC_AT=$0 LD_PRELOAD=" + quote(FAIL_ALLOC_LIB) +
      " OMP_NUM_THREADS=2 timeout 120 " + D + " " + run +
      " >out 2>&1; s=$?; [ $s -le 1 ] && ! grep -q -e 'terminate called' -e 'Assertion' out && "
      "! ls -A | grep -q '^[.]' && { [ $s -eq 0 ] || { [ \"$(ls -A)\" = out ] && tail -1 out | "
      "grep -q -e '^pyrdenoise: ' -e '^libgomp: ' -e '^Insufficient memory (case '; }; } && "
      "rm -r \"$PWD\" || { echo \"allocation $0 (" + run + "): status $s\"; cat out; }";
  return "for n in " + numbers + "; do echo $n; done | xargs -P 4 -n 1 sh -c " + quote(one) + "; ";
}

TEST(HostileReport, EveryCaseEndsWithItsMessageAndLeavesNothingBehind) {
  const std::string D = quote(PYRDENOISE_EXE);
  ScratchDir fixtures;
  testing_support::write_file(fixtures.file("float_tiff.py"), kFloatTiff);
  testing_support::write_file(fixtures.file("json_lines.py"), kJsonLines);
  const std::string tiff = "python3 " + quote(fixtures.file("float_tiff.py"));
  const std::string json = " | python3 " + quote(fixtures.file("json_lines.py"));
  // A batch stopped while it reads its third file: a pipe that gives a little of a PNG and
  // then nothing, until the signal has been sent (no timing); the status goes to standard
  // error, as the pipe has no reader any more.
  const std::string stopped =
      "cp in.png b.png && mkfifo c.png && { env --default-signal=INT " + D + " -s 5 ";
  const std::string stop =
      " -o out in.png b.png c.png d.png & p=$!; { head -c 100 in.png; kill -INT $p; wait $p; echo \"status $?\" >&2; } > c.png; "
      "rm c.png; }";
  const std::string odd = "$(printf 'x\\377.png')";  // a name that is not UTF-8
  const std::string huge = tiff + " huge.tif 1e20 && ";
  const std::string tooLarge =
      "pyrdenoise: 'huge.tif' holds samples too large for the denoiser's arithmetic (magnitudes "
      "beyond 1e+15 on the 0-255 scale, 3.92e+12 in a floating-point file); scale the image down "
      "before denoising\n";
  hostile::run_cases({
      // 1e20 in a float TIFF: exit 0 and 576 of 2000 samples NaN
      {"4 samples beyond the arithmetic's range, streamed", huge + D + " -s 5 huge.tif out.tif", 1,
       tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, estimated", huge + D + " huge.tif out.tif", 1,
       tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, whole image", huge + D + " -e map -s 5 huge.tif out.tif",
       1, tooLarge, "out.tif", nullptr},
      {"4 samples beyond the arithmetic's range, estimate only", huge + D + " --estimate-only huge.tif",
       1, "pyrdenoise: 'huge.tif' holds samples too large", nullptr, nullptr},
      // --estimate-only kept its warnings to itself
      {"20 estimate-only warnings", D + " --estimate-only in.png", 0,
       "pyrdenoise: 'in.png': warning: the image is too small (under about 64 x 64 pixels)",
       nullptr, nullptr},
      // no count of files in a batch
      {"20 a batch counts its files", "cp in.png b.png && " + D + " -s 5 -o out in.png b.png", 0,
       "pyrdenoise: 1 of 2: 'in.png'\npyrdenoise: 'in.png' -> 'out/in.png' (sigma 5.00, ", "out/b.png", "\x89PNG"},
      // Ctrl-C in a batch ended it without a word of what was done
      {"20 a stopped batch says how far it came", stopped + stop, 0,
       "pyrdenoise: 3 of 4: 'c.png'\npyrdenoise: stopped by SIGINT at file 3 of 4, 'c.png' (its output is "
       "not written); before it: 2 denoised, 0 skipped, 0 failed; not done: 'c.png' and the 1 after it "
       "(the same command resumes the batch: outputs that exist are skipped)\nstatus 130\n",
       "out/c.png", nullptr},
      {"20 a stopped batch in JSON", stopped + "--json" + stop + json, 0,
       "input=b.png output=out/b.png status=denoised format=png width=40 height=36 channels=1 sigma=5.0 "
       "sigma_source=given seconds=",
       "out/c.png", nullptr},
      {"20 a stopped batch in JSON: the summary", stopped + "--json" + stop + json, 0,
       "\nsummary.files=4 summary.denoised=2 summary.skipped=0 summary.failed=0 summary.stopped_by=SIGINT "
       "summary.stopped_at=c.png summary.not_done=2\n", nullptr, nullptr},
      // a name that is not UTF-8 made the line invalid JSON
      {"20 JSON of a name that is not UTF-8", "cp in.png " + odd + " && " + D + " -s 5 --json -o out " + odd +
           json, 0,
       "input=x\xef\xbf\xbd.png input_bytes=78ff2e706e67 output=out/x\xef\xbf\xbd.png "
       "output_bytes=6f75742f78ff2e706e67 status=denoised",
       nullptr, nullptr},
      {"20 JSON of a message with a name that is not UTF-8", D + " --estimate-only --json " + odd + json, 0,
       "input=x\xef\xbf\xbd.png input_bytes=78ff2e706e67 status=failed message='x\xef\xbf\xbd.png' does not exist",
       nullptr, nullptr},
      // an uncaught std::bad_alloc (thrown through OpenImageIO's noexcept metadata calls),
      // OpenImageIO's assertion on its teardown after a failed allocation, glibc's abort when a
      // thread ended without the memory to load its unwinder: 37 of 636 runs ended by a signal;
      // a batch went on after a failed allocation inside OpenImageIO and waited for ever on its
      // string table's lock at the next file
#if defined(__SANITIZE_ADDRESS__)
      {"21 failed allocations", "true", 0, "", nullptr, nullptr},
#else
      // (JPEG output) the plugin's destructor finished a compressor it never started when the
      // metadata fitting or the plugin's open failed: SIGSEGV for every n from 927 to 1362
      {"21 failed allocations", D + " -s 5 in.png in.jpg && " +
           failed_allocations(D, "-s 5 ../in.png o.png", "$(seq 1 4 600) $(seq 601 173 12000)") +
           failed_allocations(D, "../in.jpg o.png", "$(seq 1 9 600) $(seq 601 347 12000)") +
           failed_allocations(D, "--estimate-only ../in.jpg ../in.png", "$(seq 1 7 600) $(seq 601 600 12000)") +
           failed_allocations(D, "-s 5 ../in.png o.jpg", "$(seq 3 8 600) $(seq 601 23 2000) $(seq 2001 173 12000)") +
           "rm in.jpg",
       0, "", "o.png", nullptr},
#endif
      // a JPEG output into a folder that is missing ended by SIGSEGV
      {"21 JPEG output into a missing folder", D + " -s 5 in.png none/o.jpg", 1,
       "pyrdenoise: cannot write 'none/o.jpg': the folder 'none' does not exist; create it first\n", nullptr,
       nullptr},
      // just inside the bound: denoised, and the result is finite (pyrdenoise takes it again)
      {"4 samples at the bound", tiff + " big.tif 3.9e12 && " + D + " -s 5 big.tif out.tif && " + D +
           " -s 5 out.tif again.tif && echo finite",
       0, "finite", "again.tif", "II*"},
  });
}

}  // namespace
