// libFuzzer target for the PNG reader. The reader takes a file name, so each input is written to
// a private temporary file and read back by name, through the same path the program uses. Every
// image that decodes is checked: 1 to 4 channels, non-zero sides, every sample a whole number
// within 0 ... 255.
//
// Headers may claim images of up to 10^6 x 10^6 pixels; a reader that honours such a claim asks
// for that much memory before the truncated data are found out. The target therefore reads with
// a sample limit, so the fuzzer explores decoding instead of the allocator's limit.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/io_png.h"

using namespace pyrclean;

namespace {

constexpr size_t kMaxSamples = size_t{1} << 24;

std::string g_path;

void remove_temp() { unlink(g_path.c_str()); }

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/io_png_fuzz.XXXXXX";
  const int fd = mkstemp(&g_path[0]);
  if (fd < 0) {
    std::perror("io_png fuzz: temporary file");
    std::abort();
  }
  close(fd);
  std::atexit(remove_temp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || !write_all(fd, data, size) || close(fd) != 0) std::abort();

  const Image read = io_png_read_f32(g_path.c_str(), kMaxSamples);
  if (!read.samples.empty()) {
    const size_t nx = read.nx, ny = read.ny, nc = read.nc;
    if (nx == 0 || ny == 0 || nc < 1 || nc > 4 || read.samples.size() != nx * ny * nc)
      std::abort();
    // 8-bit samples: whole numbers from 0 to 255.
    for (const float v : read.samples)
      if (!(v >= 0.0f && v <= 255.0f) || v != std::floor(v)) std::abort();
  }
  return 0;
}
