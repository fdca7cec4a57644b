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

// Writes the metadata fixtures into the working folder, from a.jpg (a JPEG pyrdenoise wrote):
//   big.tif      a 40 x 36 grey TIFF whose description is 100000 bytes
//   bigexif.png  in.png with a 30 MB eXIf chunk, a description of 29999999 bytes
//   xmp.jpg      a.jpg with an XMP packet holding a rating and a label
//   coms.jpg     a.jpg with 500 comment segments of 65000 bytes before its own
const char kFixtures[] = R"(import struct, zlib
def tiff(description):
    w, h = 40, 36
    text = description + b"\0"
    tags = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
            (270, 2, len(text), 0), (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, h), (279, 4, 1, w * h)]
    text_at = 8 + 2 + 12 * len(tags) + 4
    out = b"II*\0" + struct.pack("<IH", 8, len(tags))
    for tag, kind, count, value in tags:
        value = {270: text_at, 273: text_at + len(text)}.get(tag, value)
        out += struct.pack("<HHI", tag, kind, count) + struct.pack("<HH" if kind == 3 else "<I", *((value, 0) if kind == 3 else (value,)))
    return out + b"\0\0\0\0" + text + bytes((i * 7) % 256 for i in range(w * h))
open("big.tif", "wb").write(tiff(b"D" * 100000))
png = open("in.png", "rb").read()
exif = b"II*\0" + struct.pack("<IHHHII", 8, 1, 270, 2, 30000000, 26) + b"\0\0\0\0" + b"E" * 29999999 + b"\0"
chunk = struct.pack(">I", len(exif)) + b"eXIf" + exif + struct.pack(">I", zlib.crc32(b"eXIf" + exif))
at = png.index(b"IDAT") - 4
open("bigexif.png", "wb").write(png[:at] + chunk + png[at:])
jpeg = open("a.jpg", "rb").read()
def segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload
packet = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
          b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
          b'rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4" xmp:Label="Red"/>'
          b'</rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
open("xmp.jpg", "wb").write(jpeg[:2] + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + packet) + jpeg[2:])
comments = b"".join(segment(0xFE, (b"comment %03d " % k).ljust(65000, b"c")) for k in range(500))
open("coms.jpg", "wb").write(jpeg[:2] + comments + jpeg[2:])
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
  testing_support::write_png(fixtures.file("in.png"), testing_support::test_image(40, 36, 1), 40,
                             36, 1);
  testing_support::write_file(fixtures.file("fixtures.py"), kFixtures);
  const testing_support::RunResult made =
      testing_support::run(fixtures.path(), D + " -s 5 in.png a.jpg && python3 fixtures.py");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto fixture = [&](const char* name) { return quote(fixtures.file(name)); };
  // counts the runs of 100000 'D's, the description, in a file
  const auto whole_description = [](const char* file) {
    return std::string(" && python3 -c \"print('whole' * open('") + file +
           "', 'rb').read().count(b'D' * 100000))\"";
  };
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
      // OpenImageIO's TIFF reader cuts text to 65536 bytes: the description is read whole
      {"12 a 100 kB TIFF description to TIFF", D + " -s 5 " + fixture("big.tif") + " o.tif" +
           whole_description("o.tif"), 0, "whole\n", "o.tif", "II*"},
      {"12 a 100 kB TIFF description to PNG", D + " -s 5 " + fixture("big.tif") + " o.png" +
           whole_description("o.png"), 0, "whole\n", "o.png", "\x89PNG"},
      // a JPEG segment holds 65533 bytes: the plugin ended the process with "Bogus marker length"
      {"12 a 100 kB TIFF description to JPEG", D + " -s 5 " + fixture("big.tif") + " o.jpg", 0,
       "pyrdenoise: warning: 'o.jpg': jpeg files do not keep the input's ImageDescription "
       "(100000 bytes, too large)\n", "o.jpg", "\xff\xd8\xff"},
      {"12 the same in the JSON report", D + " --json -s 5 " + fixture("big.tif") + " o.jpg", 0,
       "\"dropped\":[\"ImageDescription (100000 bytes, too large)\"]", "o.jpg", "\xff\xd8\xff"},
      {"14 a 30 MB eXIf to JPEG", D + " -s 5 " + fixture("bigexif.png") + " o.jpg", 0,
       "jpeg files do not keep the input's ImageDescription (29999999 bytes, too large)\n", "o.jpg",
       "\xff\xd8\xff"},
      {"14 500 comment segments, JPEG to JPEG", D + " -s 5 " + fixture("coms.jpg") + " o.jpg", 0, "",
       "o.jpg", "\xff\xd8\xff"},
      // OpenImageIO writes only the XMP fields it maps to attributes: none of these
      {"13 JPEG to JPEG keeps the XMP packet", D + " -s 5 " + fixture("xmp.jpg") + " o.jpg && "
           "echo packets=$(grep -a -c 'xmp:Rating=\"4\" xmp:Label=\"Red\"' o.jpg)", 0, "packets=1\n",
       "o.jpg", "\xff\xd8\xff"},
      {"13 JPEG to PNG says the XMP packet is lost", D + " -s 5 " + fixture("xmp.jpg") + " o.png", 0,
       "pyrdenoise: warning: 'o.png': png files do not keep the input's XMP\n", "o.png", "\x89PNG"},
      {"17 file-size limit, PNG", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.png)", 1,
       "pyrdenoise: cannot write 'o.png': File too large\n", "o.png", nullptr},
      // libtiff missed the failed writes of its scratch file: exit 0 with a cut file, or abort
      {"17 file-size limit, TIFF", "(ulimit -f 20; exec " + D + " -s 5 " + large + " o.tif)", 1,
       "pyrdenoise: cannot write 'o.tif': File too large\n", "o.tif", nullptr},
      {"17 file-size limit within the TIFF's first directory", "(ulimit -f 1; exec " + D + " -s 5 " +
           fixture("big.tif") + " o.tif)", 1, "pyrdenoise: cannot write 'o.tif': File too large\n",
       "o.tif", nullptr},
      {"17 a full device keeps its advice", D + " -s 5 in.png - > /dev/full", 1,
       "No space left on device; the disk may be full\n", nullptr, nullptr},
  });
}

}  // namespace
