// Damaged, impossible and endless inputs through the real programs: JPEGs whose frame declares
// more than their data hold or whose scan data are cut or flipped, TIFFs cut short or declaring
// rows they do not have, WebPs whose chunks outrun the file, devices and pipes that never end,
// files of /proc, memory running out while a JPEG is read. The fixtures are made at test time
// from in.png by pyrdenoise and patched by python3. Every case ends with its message; none
// writes an output.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/hostile.h"
#include "tests/support/program.h"

namespace {

using testing_support::quote;

// A limit of the address space for a case (AddressSanitizer's shadow memory cannot live in it).
#if defined(__SANITIZE_ADDRESS__)
const std::string kAddressLimit = "";
#else
const std::string kAddressLimit = "ulimit -v 600000; ";
#endif

// python3 -c with the script, which reads and writes files of the case's folder.
std::string py(const std::string& script) { return "python3 -c " + quote(script); }

// The JPEG's entropy-coded data of its one scan: s, e (start, end-of-image marker).
const char kScan[] =
    "b=bytearray(open('a.jpg','rb').read());i=b.find(b'\\xff\\xda');"
    "s=i+2+b[i+2]*256+b[i+3];e=b.rfind(b'\\xff\\xd9');";

// A JPEG whose frame header declares W x H (a.jpg patched, written to big.jpg).
std::string declared_jpeg(int width, int height) {
  return py("b=bytearray(open('a.jpg','rb').read());i=b.find(b'\\xff\\xc0');"
            "b[i+5:i+9]=bytes([" + std::to_string(height >> 8) + "," + std::to_string(height & 255) +
            "," + std::to_string(width >> 8) + "," + std::to_string(width & 255) +
            "]);open('big.jpg','wb').write(b)");
}

// An uncompressed grey TIFF, its directory first: width x height pixels in strips of `rows`
// rows, of which the directory lists `listed` (each as long as its rows), followed by `data`
// bytes of samples.
std::string raw_tiff(const std::string& name, int width, int height, int rows, int listed, int data) {
  return py("import struct;w,h,r,n,d=" + std::to_string(width) + "," + std::to_string(height) + "," +
            std::to_string(rows) + "," + std::to_string(listed) + "," + std::to_string(data) + ";"
            "t=[(256,4,1,w),(257,4,1,h),(258,3,1,8),(259,3,1,1),(262,3,1,1),(273,4,n,0),"
            "(277,3,1,1),(278,4,1,r),(279,4,n,0)];o=8+2+12*len(t)+4;lists=o;o+=8*n;"
            "offs=[o+k*w*r for k in range(n)];ifd=struct.pack('<H',len(t));extra=b''\n"
            "for tag,typ,cnt,val in t:\n"
            " if tag==273: val=offs[0] if n==1 else lists\n"
            " if tag==279: val=w*r if n==1 else lists+4*n\n"
            " ifd+=struct.pack('<HHII',tag,typ,cnt,val) if typ==4 or cnt>1 else struct.pack('<HHIHH',tag,typ,cnt,val,0)\n"
            "lst=(struct.pack('<%dI'%n,*offs)+struct.pack('<%dI'%n,*[w*r]*n)) if n>1 else b''\n"
            "open('" + name + "','wb').write(b'II*\\0'+struct.pack('<I',8)+ifd+b'\\0'*4+lst+"
            "bytes((k*7)%256 for k in range(d)))");
}

// A 48 x 40 RGB PNG (rgb.png), for the WebP fixtures.
std::string rgb_png() {
  return py("import zlib,struct\nw,h=48,40\n"
            "raw=b''.join(b'\\0'+bytes((x*5+y*3+c*70)%256 for x in range(w) for c in range(3)) for y in range(h))\n"
            "ch=lambda t,d:struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "open('rgb.png','wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
            "+ch(b'IDAT',zlib.compress(raw))+ch(b'IEND',b''))");
}

TEST(Hostile, DamagedOrEndlessInputIsRefused) {
  const std::string D = quote(PYRDENOISE_EXE);
  const std::string P = "env OMP_NUM_THREADS=2 PYRCLEAN_SEED=1 " + quote(PYRCLEAN_EXE);
  const std::string jpeg = D + " -q -s 5 in.png a.jpg && ";
  const std::string again = "; copy it again or re-export it";
  const std::string undecodable = "pyrdenoise: 'x.jpg' is truncated or damaged: its JPEG data do not decode (Corrupt JPEG data: ";
  hostile::run_cases({
      // was: exit 0, an 8000 x 8000 output, grey 128 but one corner
      {"2 a JPEG frame declaring 8000 x 8000 over 40 x 36 of data",
       jpeg + declared_jpeg(8000, 8000) + " && " + D + " -s 5 big.jpg out.png", 1,
       "pyrdenoise: 'big.jpg' is truncated or damaged: its header declares 8000 x 8000 pixels, more "
       "than its ", "out.png", nullptr},
      {"2 a JPEG's scan data cut in the middle, its end marker kept",
       jpeg + py(std::string(kScan) + "open('x.jpg','wb').write(b[:s+(e-s)//2]+b[e:])") + " && " + D +
           " -s 5 x.jpg out.png", 1, undecodable + "premature end of data segment)" + again, "out.png", nullptr},
      {"2 bytes after a JPEG's scan data",
       jpeg + py(std::string(kScan) + "open('x.jpg','wb').write(b[:e]+b'\\x55'*16+b[e:])") + " && " + D +
           " -s 5 x.jpg out.png", 1, "extraneous bytes before marker 0xd9)" + again, "out.png", nullptr},
      // was: 30 of 30 accepted silently; libjpeg warns about the flips that upset the decoding
      {"2 single-bit flips in a JPEG's scan data",
       jpeg + "r=0; for k in $(seq 0 39); do " +
           py(std::string(kScan) + "import sys;k=int(sys.argv[1]);p=s+(e-s)*k//40;b[p]^=1<<(k%8);"
                                   "open('x.jpg','wb').write(b)") + " $k; " + D +
           " -q -s 5 x.jpg out.png 2>err; s=$?; rm -f out.png; "
           "if [ $s -ne 0 ]; then grep -q 'its JPEG data do not decode (Corrupt JPEG data: ' err && r=$((r+1)); fi; "
           "done; rm -f err x.jpg; echo \"refused $r of 40\"; [ $r -ge 8 ] && echo enough",
       0, "enough", "out.png", nullptr},
      // was: the memory check passed (7,201 MB), 11.5 GB, killed by the kernel after 72 s
      {"6 a JPEG declaring 30000 x 30000, noise estimated, in 600 MB of address space",
       jpeg + declared_jpeg(30000, 30000) + " && (" + kAddressLimit + "exec " + D + " big.jpg out.png)", 1,
       "its header declares 30000 x 30000 pixels, more than its ", "out.png", nullptr},
      // was: exit 0 at every cut from 10 % to 99 %, the missing rows black
      {"3 an uncompressed TIFF cut at 10 % ... 99 %",
       raw_tiff("u.tif", 64, 64, 8, 8, 64 * 64) + " && n=$(wc -c < u.tif); f=0; for p in 10 20 30 40 50 60 70 80 90 95 99; do "
           "head -c $((n * p / 100)) u.tif > cut.tif; " + D + " -q -s 5 cut.tif out.png 2>err && { echo \"accepted at $p %\"; f=1; }; "
           "grep -q \"^pyrdenoise: 'cut.tif' is truncated or damaged: its strip \" err || { cat err; f=1; }; done; "
           "rm -f err cut.tif; [ $f -eq 0 ] && " + D + " -q -s 5 u.tif whole.png && echo whole-read",
       0, "whole-read", "out.png", nullptr},
      // was: exit 0 with 32,720 black rows
      {"3 a 9.8 kB TIFF declaring 64 x 32768 in one strip",
       raw_tiff("tall.tif", 64, 32768, 32768, 1, 9700) + " && " + D + " -s 5 tall.tif out.png", 1,
       "pyrdenoise: 'tall.tif' is truncated or damaged: its strip 1 of 1 runs 2097152 bytes from byte ",
       "out.png", nullptr},
      {"3 a TIFF declaring 64 x 32768 in strips of 16 rows, listing 9",
       raw_tiff("tall.tif", 64, 32768, 16, 9, 9 * 64 * 16) + " && " + D + " -s 5 tall.tif out.png", 1,
       "pyrdenoise: 'tall.tif' is truncated or damaged: its directory names 9 strips of the 2048 its "
       "64 x 32768 pixels need" + again, "out.png", nullptr},
      {"3 a compressed TIFF cut in half",
       D + " -q -s 5 in.png a.tif && head -c $(($(wc -c < a.tif) / 2)) a.tif > cut.tif && " + D +
           " -s 5 cut.tif out.png", 1, again, "out.png", nullptr},
      {"6 a WebP cut in half",
       rgb_png() + " && " + D + " -q -s 5 rgb.png a.webp && head -c $(($(wc -c < a.webp) / 2)) a.webp > cut.webp && " +
           D + " -s 5 cut.webp out.png", 1,
       "pyrdenoise: 'cut.webp' is truncated or damaged: its RIFF header declares ", "out.png", nullptr},
      {"6 a WebP whose chunk outruns its RIFF size",
       rgb_png() + " && " + D + " -q -s 5 rgb.png a.webp && " +
           py("import struct;b=bytearray(open('a.webp','rb').read());b[16:20]=struct.pack('<I',len(b));"
              "open('x.webp','wb').write(b)") + " && " + D + " -s 5 x.webp out.png", 1,
       "pyrdenoise: 'x.webp' is truncated or damaged: its chunk 'VP8", "out.png", nullptr},
      // was: 46 s and 3.8 GB before the failure; now the first band of rows fails before the
      // image is allocated (the plugin's own buffer of the whole image, 4 bytes a pixel, remains)
      {"6 a WebP frame declaring 9559 x 11733",
       rgb_png() + " && " + D + " -q -s 5 rgb.png a.webp && " +
           py("import struct;b=bytearray(open('a.webp','rb').read());assert b[12:16]==b'VP8 ';"
              "b[26:30]=struct.pack('<HH',9559,11733);open('x.webp','wb').write(b)") +
           " && " + D + " --estimate-only x.webp", 1,
       "pyrdenoise: 'x.webp' is truncated or damaged (", nullptr, nullptr},
      // was: never ended
      {"9 /dev/zero as input", "timeout 60 " + D + " -s 5 /dev/zero out.png", 1,
       "pyrdenoise: '/dev/zero' is not in an image format read from a pipe (PNG, JPEG, ", "out.png", nullptr},
      {"9 /dev/urandom as input", "timeout 60 " + D + " -s 5 /dev/urandom out.png", 1,
       "pyrdenoise: '/dev/urandom' is not in an image format read from a pipe", "out.png", nullptr},
      {"9 standard input from /dev/zero", "timeout 60 " + D + " -s 5 - out.png < /dev/zero", 1,
       "pyrdenoise: standard input is not in an image format read from a pipe", "out.png", nullptr},
      {"9 a named pipe carrying a PNG", "mkfifo p && { cat in.png > p & } && timeout 60 " + D +
           " -q -s 5 p out.png; s=$?; rm -f p; exit $s", 0, "", "out.png", "\x89PNG"},
      {"9 a named pipe carrying a JPEG", jpeg + "mkfifo p && { cat a.jpg > p & } && timeout 60 " + D +
           " -q -s 5 p out.jpg; s=$?; rm -f p; exit $s", 0, "", "out.jpg", "\xff\xd8\xff"},
      {"9 standard input carrying a JPEG", jpeg + "timeout 60 " + D + " -q -s 5 - out.jpg < a.jpg", 0, "",
       "out.jpg", "\xff\xd8\xff"},
      {"9 pyrclean: /dev/zero as input", "timeout 60 " + P + " /dev/zero 5 d.png n.png f.png 0", 1,
       "Error! Unable to read input image: Not a PNG file", "d.png", nullptr},
      {"9 pyrclean: standard input from /dev/urandom", "timeout 60 " + P + " - 5 d.png n.png f.png 0 < /dev/urandom", 1,
       "Error! Unable to read input image: Not a PNG file", "d.png", nullptr},
      // was: "'/proc/self/status' is empty"
      {"18 a file of /proc as input", D + " -s 5 /proc/self/status out.png", 1,
       "pyrdenoise: '/proc/self/status' is not in an image format pyrdenoise reads", "out.png", nullptr},
      {"18 pyrclean: a file of /proc as input", P + " /proc/self/status 5 d.png n.png f.png 0", 1,
       "Error! Unable to read input image: Not a PNG file", "d.png", nullptr},
      {"18 an empty file", ": > e.png && " + D + " -s 5 e.png out.png", 1,
       "pyrdenoise: 'e.png' is empty" + again, "out.png", nullptr},
      // was: "... whose header cannot be decoded (JPEG error: Insufficient memory ...); copy it
      // again or re-export it"
      {"15 memory running out while a JPEG is read",
#if defined(__SANITIZE_ADDRESS__)
       "true", 0, "", nullptr, nullptr},
#else
       jpeg + "for n in $(seq 1 11 900); do FAIL_ALLOC_AT=$n LD_PRELOAD=" + quote(FAIL_ALLOC_LIB) + " " + D +
           " -s 5 a.jpg out.png >out 2>&1; grep -q -e 'cannot be decoded' -e 'cannot be read' -e 'damaged' out && "
           "echo \"allocation $n: $(tail -1 out)\"; done; rm -f out out.png",
       0, "", "out", nullptr},
#endif
  });
}

}  // namespace
