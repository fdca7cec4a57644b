// quality_common.h - what the quality benchmarks (pyrclean_tiled_quality,
// pyrclean_nonlocal_quality) share: their comma-separated lists and tile grids, their default
// images, the reading of an image and a wall-time clock. A program that includes it defines
// PYRCLEAN_DATA_DIR (bench/CMakeLists.txt).
#ifndef PYRCLEAN_BENCH_QUALITY_COMMON_H
#define PYRCLEAN_BENCH_QUALITY_COMMON_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "io/io_png.h"

namespace bench {

// A tile grid of --tiles: cores and margins in samples.
struct Grid {
  std::size_t core = 0, margin = 0;
};

// "a,b,c" -> {"a", "b", "c"}.
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// Appends the grids of "CORE/MARGIN,..."; false, with a message on standard error, at an item
// of another form.
inline bool parse_grids(const std::string& text, std::vector<Grid>* grids) {
  for (const std::string& g : split(text)) {
    unsigned long core = 0, margin = 0;
    if (std::sscanf(g.c_str(), "%lu/%lu", &core, &margin) != 2) {
      std::fprintf(stderr, "bad grid %s (CORE/MARGIN)\n", g.c_str());
      return false;
    }
    grids->push_back({core, margin});
  }
  return true;
}

// The bundled images a benchmark takes when it is given none.
inline std::vector<std::string> bundled_images() {
  std::vector<std::string> images;
  for (const char* name : {"camera", "chelsea", "coins"})
    images.push_back(std::string(PYRCLEAN_DATA_DIR) + "/" + name + ".png");
  return images;
}

// Reads a grey or RGB PNG; false, with a message on standard error, for anything else.
inline bool read_image(const std::string& path, pyrclean::Image* image) {
  *image = pyrclean::io_png_read_f32(path.c_str());
  if (!image->samples.empty() && (image->nc == 1 || image->nc == 3)) return true;
  std::fprintf(stderr, "cannot read %s as a grey or RGB PNG\n", path.c_str());
  return false;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench

#endif
