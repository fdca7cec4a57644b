// sigma_estimate.h - the deviation of white Gaussian noise in an image, measured from the image.
//
// The median of the diagonal Haar details of the quietest blocks, divided by the 75th percentile
// of the standard normal: blocks next to clipped samples and blocks of high horizontal and
// vertical activity are left out, so edges and texture do not pull the estimate up; colour
// details are pooled in the denoiser's opponent colour space. The method in full is written
// next to its code (sigma_estimate.cpp).
#ifndef PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H
#define PYRCLEAN_DENOISE_SIGMA_ESTIMATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "denoise/noise_model.h"

namespace pyrclean {

// The noise deviation on the 0-255 scale of a planar image (nx*ny*nc floats, channel-major then
// row-major) of nc 1 (grey) or 3 (RGB) colour planes with finite samples (an alpha plane is the
// caller's to leave out): >= 0 (0 for an image without detail), or -1 when the image has no
// 2 x 2 block (a side under 2) or nc is not 1 or 3. The samples are only read.
// Throws: std::bad_alloc (about 16 bytes per pixel are needed).
double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc);

// The estimate taken apart, so that the parts of an image cut in chunks can be measured apart
// and the estimate made once from all of them (estimate_sigma is sigma_from_records of the
// records of all its blocks). A record set holds, for the 2 x 2 blocks of a part, those that
// are eligible (the clipping test): their activity, their index j * (nx / 2) + i in the whole
// image's blocks, and the magnitudes of their diagonal details (channel-major: all eligible
// blocks of the first channel, then the next); when asked, the magnitudes of all its blocks too
// (the estimate needs them when fewer than 5 blocks are quiet).
struct SigmaRecords {
  std::size_t channels = 0, blocks = 0;
  std::vector<double> energy;
  std::vector<std::uint64_t> index;
  std::vector<float> magnitudes;
  std::vector<float> all_magnitudes;
};

// The records of blocks [x0, x1) x [y0, y1) of the 2 x 2 blocks of an nx x ny image of nc
// planes (1 or 3) from the samples of `region`, which must hold them and the blocks next to
// them (those within the image).
// Throws: std::invalid_argument for blocks beyond the image's or a region that does not hold them.
SigmaRecords sigma_records(const float* samples, const SampleRegion& region, std::size_t nc,
                           const BlockRange& blocks, bool all_magnitudes);

// How many of `eligible` blocks are the quiet ones; under 5, the estimate takes all blocks.
std::size_t sigma_quiet_blocks(std::size_t eligible);

// The estimate from the records of all blocks of an image, in any order of the parts.
// Pre: parts not empty, of one channel count. Throws: std::invalid_argument when fewer than 5
// blocks are quiet and a part lacks all_magnitudes.
double sigma_from_records(const std::vector<const SigmaRecords*>& parts);

}  // namespace pyrclean

#endif
