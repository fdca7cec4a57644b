// make_corpus: writes the seed corpus of the PNG reader's fuzz target into a folder: one small
// PNG for every colour type and legal bit depth, each interlaced and not, plus images with
// transparency chunks (palette, grey, RGB). The output is the same on every run.
//
//   io_png_make_corpus <folder>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/io/png_fixture.h"

using namespace pyrclean;

namespace {

struct Kind {
  const char* name;
  int colour_type;
  std::vector<int> depths;
};

// Every image is 9 x 7: at depths 1, 2 and 4 a row of palette or grey samples ends partway through
// a byte, and all seven Adam7 passes hold pixels.
PngFixture make(const Kind& k, int depth, bool interlaced) {
  PngFixture f;
  f.colour_type = k.colour_type;
  f.bit_depth = depth;
  f.interlaced = interlaced;
  f.width = 9;
  f.height = 7;
  const bool palette = k.colour_type == PNG_COLOR_TYPE_PALETTE;
  // Samples are taken modulo this, so a palette index can't run past the palette. An 8-bit palette
  // gets 40 entries rather than 256; other images use the full range of their depth.
  const unsigned levels = palette && depth == 8 ? 40u : 1u << depth;
  for (unsigned i = 0; palette && i < levels; ++i)
    f.palette.push_back({static_cast<png_byte>(i * 5), static_cast<png_byte>(255 - i * 3),
                         static_cast<png_byte>(i * 11)});
  const size_t count = f.width * f.height * png_fixture_channels(k.colour_type);
  // Multiplying before the shift scatters the values without a random generator: sample 0 is
  // always 0, and sample 1 is 20737779 % levels, 19 for 40 levels.
  for (size_t i = 0; i < count; ++i)
    f.samples.push_back(static_cast<uint16_t>((i * 2654435761u >> 7) % levels));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: io_png_make_corpus <folder>\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  // The transparency images below pick rows by index (0 grey, 2 rgb, 4 palette), so reordering
  // this table changes them.
  const Kind kinds[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
      {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
      {"rgb", PNG_COLOR_TYPE_RGB, {8, 16}},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
      {"palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
  };
  int written = 0;
  bool ok = true;
  const auto write = [&](const std::string& name, const PngFixture& f) {
    // The write stands before "&& ok" so that one failure doesn't skip the files after it; the
    // count includes failed ones.
    ok = png_fixture_write(dir + "/" + name + ".png", f) && ok;
    ++written;
  };
  for (const Kind& k : kinds)
    for (int depth : k.depths)
      for (bool interlaced : {false, true})
        write(std::string(k.name) + "-" + std::to_string(depth) + (interlaced ? "-adam7" : ""),
              make(k, depth, interlaced));
  for (bool interlaced : {false, true}) {
    const std::string suffix = interlaced ? "-trns-adam7" : "-trns";
    PngFixture palette = make(kinds[4], 4, interlaced);
    // Sixteen entries times 17 spread alpha from 0 to 255.
    for (size_t i = 0; i < palette.palette.size(); ++i)
      palette.trns_alpha.push_back(static_cast<png_byte>(i * 17));
    write("palette-4" + suffix, palette);
    PngFixture grey = make(kinds[0], 16, interlaced);
    grey.has_trns_colour = true;
    // Taking the first pixel's own value ensures that at least one pixel matches the transparent
    // colour.
    grey.trns_colour.gray = grey.samples[0];
    write("grey-16" + suffix, grey);
    PngFixture rgb = make(kinds[2], 8, interlaced);
    rgb.has_trns_colour = true;
    rgb.trns_colour = {0, static_cast<png_uint_16>(rgb.samples[0]),
                       static_cast<png_uint_16>(rgb.samples[1]),
                       static_cast<png_uint_16>(rgb.samples[2]), 0};
    write("rgb-8" + suffix, rgb);
  }
  std::printf("%d files written to %s\n", written, dir.c_str());
  return ok ? 0 : 1;
}
