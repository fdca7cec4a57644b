// Writes a small grey PNG through the installed io component and reads it back. Prints
// "io consumer: ok" and exits 0, or says what failed and exits 1.
#include <cstdio>
#include <vector>

#include "io/io_png.h"

using namespace pyrclean;

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::vector<float> samples = {0, 40, 80, 120, 160, 200, 240, 255, 10, 20, 30, 50};
  if (io_png_write_f32(argv[1], samples.data(), 4, 3, 1) != 0) {
    std::printf("io consumer: cannot write %s\n", argv[1]);
    return 1;
  }
  const Image image = io_png_read_f32(argv[1]);
  if (image.nx != 4 || image.ny != 3 || image.nc != 1 || image.samples != samples) {
    std::printf("io consumer: %s reads back as something else (%s)\n", argv[1],
                io_png_read_failure());
    return 1;
  }
  std::printf("io consumer: ok\n");
  return 0;
}
