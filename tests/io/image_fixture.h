// Image files for the tests of the OpenImageIO module and of pyrdenoise, written at test time
// through OpenImageIO itself: known samples in every sample type and a full set of metadata.
#ifndef PYRCLEAN_TESTS_IO_IMAGE_FIXTURE_H
#define PYRCLEAN_TESTS_IO_IMAGE_FIXTURE_H

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

namespace pyrclean {

// A small but complete ICC profile (monitor class, D50, the tags a viewer needs: description,
// white point, and colorants and tone curves for RGB or one tone curve for grey), which
// libpng, libjpeg and libtiff accept as they are.
std::vector<unsigned char> fixture_icc_profile(bool rgb);

// The metadata the fixtures carry: the ICC profile, text, resolution, orientation, EXIF
// (exposure, ISO, camera), IPTC and the date, under OpenImageIO's names.
void add_fixture_metadata(OIIO::ImageSpec* spec);

// Sample i of a fixture with `count` samples, as a fraction of the full range: a ramp with a
// coarse pattern on top, covering 0 .. 1; with `beyond`, a few samples lie outside 0 .. 1 (for
// floating-point files).
float fixture_sample(std::size_t i, std::size_t count, bool beyond);

// Writes width x height x channels interleaved samples fixture_sample(...) as `type` to path,
// with the fixture metadata when `metadata`, and the last channel marked alpha when `alpha`.
// tile > 0 writes tiles of tile x tile. Returns OpenImageIO's error text, "" on success.
std::string write_fixture(const std::string& path, int width, int height, int channels,
                          OIIO::TypeDesc type, bool metadata, bool alpha, int tile = 0);

// The interleaved samples of a file as fractions of the full range (OpenImageIO's float
// conversion), with its spec; empty samples when it cannot be read.
struct FixtureRead {
  OIIO::ImageSpec spec;
  std::string format;
  std::vector<float> samples;
};
FixtureRead read_fixture(const std::string& path);

}  // namespace pyrclean

#endif
