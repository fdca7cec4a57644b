/*
 * Lets a test drive a program from outside: make a scratch folder, write fixtures into it, run a
 * shell command there, then read back its status, output and files. Paths placed in a command line
 * go through quote, and ScratchDir's destructor clears the folder.
 */
#include "tests/support/program.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/io_png.h"



namespace testing_support {

ScratchDir::ScratchDir() {
  char templ[] = "/tmp/pyrclean-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so templ has to be a writable array.
  if (!mkdtemp(templ)) throw std::runtime_error("cannot create a scratch folder");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // Write permission is restored first, since rm cannot empty a folder that a test made read-only.
  // The semicolon lets rm run even if chmod fails, and the status checked is that of rm.
  const std::string command = "chmod -R u+rwx " + quote(path_) + " 2>/dev/null; rm -rf " + quote(path_);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string quote(const std::string& word) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, \' added and the
  // word reopened: it's becomes 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

RunResult run(const std::string& dir, const std::string& command, const std::string& env) {
  const std::string out = dir + "/.stdout", err = dir + "/.stderr";
  // The braces make the redirections cover a whole command list. env is pasted directly before the
  // command, so it needs its trailing space and reaches just the first command of a list.
  const std::string line = "cd " + quote(dir) + " && { " + env + command + "; } >" + quote(out) +
                           " 2>" + quote(err) + " </dev/null";
  const int raw = std::system(line.c_str());
  RunResult r;
  r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  if (r.status > 128) r.status = -1;  // the shell reports a signal as 128 + n
  r.out = read_file(out);
  r.err = read_file(err);
  // The capture files sit in dir while the command runs, and go afterwards so that later folder
  // listings do not show them.
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::vector<float> test_image(std::size_t nx, std::size_t ny, std::size_t nc) {
  std::vector<float> s(nx * ny * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const double v = 128 + 60 * std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y) +
                         40 * (((x / 6) + (y / 5)) % 2 == 0 ? 1 : -1);
        // Values stay between 28 and 228 (128 ± 60 ± 40) and are whole, so they fit 8 bits without
        // clipping or rounding.
        s[c * nx * ny + y * nx + x] = static_cast<float>(std::floor(v));
      }
  return s;
}

void write_png(const std::string& path, const std::vector<float>& samples, std::size_t nx,
               std::size_t ny, std::size_t nc) {
  if (io_png_write_f32(path.c_str(), samples.data(), nx, ny, nc) != 0)
    throw std::runtime_error("cannot write fixture " + path);
}

int write_png_depth(const std::string& path, const float* samples, std::size_t nx,
                    std::size_t ny, std::size_t nc, int depth) {
  std::vector<unsigned char> png;
  if (io_png_encode_f32_depth(samples, nx, ny, nc, depth, &png) != 0) return -1;
  return io_write_file(path.c_str(), png.data(), png.size());
}

Image read_png(const std::string& path) { return io_png_read_f32(path.c_str()); }

}  // namespace testing_support

