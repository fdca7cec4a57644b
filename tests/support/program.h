// Helpers for tests that run the real programs: a scratch folder, PNG fixtures, and a runner that
// captures exit status, standard output and standard error.
#ifndef PYRCLEAN_TESTS_SUPPORT_PROGRAM_H
#define PYRCLEAN_TESTS_SUPPORT_PROGRAM_H

#include <cstddef>
#include <string>
#include <vector>

#include "io/io_png.h"


namespace testing_support {

using namespace pyrclean;

// A fresh folder under /tmp, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally (a crash)
  std::string out, err;
};

// Runs `command` through the shell in `dir`, standard input from /dev/null and both output
// streams captured, unless the command redirects them itself; `env` is a prefix such as
// "PYRCLEAN_SEED=1 ".
RunResult run(const std::string& dir, const std::string& command, const std::string& env = "");

// The text of a shell word, quoted.
std::string quote(const std::string& word);

std::string read_file(const std::string& path);
// Replaces the file with exactly these bytes.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A test image: nc planes of ny x nx, in PlanarImage order, smooth content with some texture.
std::vector<float> test_image(std::size_t nx, std::size_t ny, std::size_t nc);
void write_png(const std::string& path, const std::vector<float>& samples, std::size_t nx,
               std::size_t ny, std::size_t nc);

// The planar image encoded at `depth` (8 or 16) by io_png_encode_f32_depth and written as the
// writers write: 0, or -1 for bad arguments (another depth among them) or a failed write, with
// nothing created.
int write_png_depth(const std::string& path, const float* samples, std::size_t nx,
                    std::size_t ny, std::size_t nc, int depth);

// Reads a PNG through the program's own reader; no samples when it cannot be read.
Image read_png(const std::string& path);

}  // namespace testing_support


#endif
