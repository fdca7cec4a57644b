// The noise estimate.
//
//   Haar details of every non-overlapping 2 x 2 block at even coordinates, samples p q / r s
//   (top row first), computed in double: horizontal ((p + q) - (r + s)) / 2, vertical
//   ((p - q) + (r - s)) / 2 and diagonal d = ((p - q) - (r - s)) / 2. White noise of deviation
//   sigma gives d the deviation sigma, and the median of |d| divided by 0.6744897501960817 (the
//   75th percentile of the standard normal) is then sigma. Smooth content cancels in d, but
//   edges and texture do not, and the plain median overestimates a low sigma on a photograph
//   (docs/PERFORMANCE.md). So:
//     1. a block is eligible unless more than 1/8 of the samples of its 8 neighbouring blocks
//        (all colour channels) lie at or beyond 0 or 255: where the noise is clipped by the
//        0-255 range it has shrunk (a blown-out sky, a black border), and a flat clipped area
//        would otherwise look like the quietest part of the image;
//     2. its activity is the energy of the horizontal and vertical details over its 3 x 3 block
//        neighbourhood (6 x 6 samples), all channels summed;
//     3. the estimate is median |d| / 0.6745 over the 20 % eligible blocks of lowest activity,
//        or over all blocks when that share is fewer than 5 blocks.
//   For white Gaussian noise the four Haar coefficients of the blocks are independent, so a
//   choice made from the horizontal and vertical details and from the neighbours' samples does
//   not bias the block's diagonal details: pure noise still gives sigma, while the choice keeps
//   away from edges and texture. A last odd row or column takes no part.
//   Colour: the details are taken to the opponent colour space of the denoiser (an orthonormal
//   transform, so white RGB noise of deviation sigma is white noise of deviation sigma in every
//   opponent channel, which is the sigma the denoiser uses for all three), and the diagonal
//   details of all three opponent channels are pooled into one median. The two chroma channels
//   carry much less structure than any RGB channel, so the pool is less pulled up by texture
//   than the RGB channels would be, and three times the coefficients lower the median's scatter.
//   The clipping test looks at the RGB samples. The median is taken in double over float
//   magnitudes.
#include "denoise/sigma_estimate.h"

#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <vector>

#include "denoise/color.h"
#include "denoise/noise_model.h"
#include "plane/plane.h"

namespace pyrclean {

namespace {

// The 75th percentile of the standard normal distribution: median |N(0, 1)|.
constexpr double kMadToSigma = 0.6744897501960817;

// A block's activity is summed over the blocks within this distance (3 x 3 blocks, 6 x 6 samples).
constexpr long kRadius = 1;
// The share of the eligible blocks, the quietest ones, whose diagonal details make the estimate.
constexpr double kQuietShare = 0.2;
// A block is not eligible when more than 1 / kClipShare of the samples of its neighbours lie at
// or beyond 0 or 255: the noise there is clipped and has shrunk.
constexpr std::size_t kClipShare = 8;
// Below this many quiet blocks the estimate is taken over all blocks.
constexpr std::size_t kMinimumQuiet = 5;

// Median of the values, which it reorders; the mean of the two middle ones for an even count.
double median(std::vector<float>& values) {
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + half, values.end());
  const double upper = values[half];
  if (values.size() % 2 != 0) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + half);
  return (lower + upper) / 2.0;
}

// The three Haar details of the 2 x 2 blocks [bx0, bx1) x [by0, by1) of every channel, as planes
// of (by1 - by0) x (bx1 - bx0), and how many of each block's samples (all channels) lie at or
// beyond 0 or 255. `region` holds their samples.
struct Haar {
  std::size_t bx0 = 0, by0 = 0;
  PlaneList horizontal, vertical, diagonal;
  std::vector<unsigned char> clipped;
};

bool out_of_range(double v) { return !(v > 0.0 && v < 255.0); }

Haar haar_blocks(const float* samples, const SampleRegion& region, std::size_t nc,
                 const BlockRange& blocks) {
  const std::size_t bx = blocks.x1 - blocks.x0, by = blocks.y1 - blocks.y0;
  const std::size_t w = region.width, plane = region.width * region.height;
  Haar h;
  h.bx0 = blocks.x0;
  h.by0 = blocks.y0;
  for (PlaneList* list : {&h.horizontal, &h.vertical, &h.diagonal})
    list->assign(nc, Plane(by, bx));
  h.clipped.assign(bx * by, 0);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t j = 0; j < by; ++j)
      for (std::size_t i = 0; i < bx; ++i) {
        const float* p = samples + c * plane + (2 * (blocks.y0 + j) - region.y) * w +
                         (2 * (blocks.x0 + i) - region.x);
        const double q00 = p[0], q01 = p[1], q10 = p[w], q11 = p[w + 1];
        h.clipped[j * bx + i] += out_of_range(q00) + out_of_range(q01) + out_of_range(q10) +
                                 out_of_range(q11);
        h.horizontal[c](j, i) = static_cast<float>(((q00 + q01) - (q10 + q11)) / 2.0);
        h.vertical[c](j, i) = static_cast<float>(((q00 - q01) + (q10 - q11)) / 2.0);
        h.diagonal[c](j, i) = static_cast<float>(((q00 - q01) - (q10 - q11)) / 2.0);
      }
  // The transform is linear: the details of the RGB planes taken to the opponent space are the
  // details of the opponent planes.
  if (nc == 3)
    for (PlaneList* list : {&h.horizontal, &h.vertical, &h.diagonal})
      ColorTransform(*list, static_cast<int>(bx), static_cast<int>(by), ColorDirection::to_opponent);
  return h;
}

// Median of |d| / 0.6745 over the magnitudes.
double mad_sigma(std::vector<float>& magnitudes) { return median(magnitudes) / kMadToSigma; }

}  // namespace

SigmaRecords sigma_records(const float* samples, const SampleRegion& region, std::size_t nc,
                           const BlockRange& blocks, bool all_magnitudes) {
  const std::size_t BX = region.nx / 2, BY = region.ny / 2;
  if (!(blocks.x0 < blocks.x1 && blocks.x1 <= BX && blocks.y0 < blocks.y1 && blocks.y1 <= BY))
    throw std::invalid_argument("sigma_records: blocks beyond the image's 2 x 2 blocks");
  // The blocks with their neighbours within kRadius, inside the image.
  BlockRange reach;
  reach.x0 = blocks.x0 > kRadius ? blocks.x0 - kRadius : 0;
  reach.y0 = blocks.y0 > kRadius ? blocks.y0 - kRadius : 0;
  reach.x1 = std::min(BX, blocks.x1 + kRadius);
  reach.y1 = std::min(BY, blocks.y1 + kRadius);
  if (2 * reach.x0 < region.x || 2 * reach.y0 < region.y || 2 * reach.x1 > region.x + region.width ||
      2 * reach.y1 > region.y + region.height || region.x + region.width > region.nx ||
      region.y + region.height > region.ny)
    throw std::invalid_argument("sigma_records: the region must hold the blocks and their neighbours");
  const Haar h = haar_blocks(samples, region, nc, reach);
  const long hw = static_cast<long>(reach.x1 - reach.x0);
  const long x0 = static_cast<long>(reach.x0), y0 = static_cast<long>(reach.y0);
  SigmaRecords r;
  r.channels = nc;
  r.blocks = (blocks.x1 - blocks.x0) * (blocks.y1 - blocks.y0);
  std::vector<std::size_t> kept;  // positions in h of the eligible blocks
  // A block's activity: the energy of the horizontal and vertical details of all channels over
  // its neighbourhood. The clipped samples are counted over the neighbours only, the block
  // itself aside, so that for white noise the choice stays independent of the block's own
  // diagonal details.
  for (long j = static_cast<long>(blocks.y0); j < static_cast<long>(blocks.y1); ++j)
    for (long i = static_cast<long>(blocks.x0); i < static_cast<long>(blocks.x1); ++i) {
      double energy = 0.0;
      std::size_t clipped = 0, count = 0;
      for (long y = std::max(j - kRadius, 0L); y <= std::min(j + kRadius, static_cast<long>(BY) - 1); ++y)
        for (long x = std::max(i - kRadius, 0L); x <= std::min(i + kRadius, static_cast<long>(BX) - 1); ++x) {
          const std::size_t hy = static_cast<std::size_t>(y - y0), hx = static_cast<std::size_t>(x - x0);
          if (y != j || x != i) {
            clipped += h.clipped[hy * static_cast<std::size_t>(hw) + hx];
            count += 4 * nc;
          }
          for (std::size_t c = 0; c < nc; ++c) {
            const double lh = h.horizontal[c](hy, hx), hl = h.vertical[c](hy, hx);
            energy += lh * lh + hl * hl;
          }
        }
      if (clipped * kClipShare <= count) {
        r.energy.push_back(energy);
        r.index.push_back(static_cast<std::uint64_t>(j) * BX + static_cast<std::uint64_t>(i));
        kept.push_back(static_cast<std::size_t>(j - y0) * static_cast<std::size_t>(hw) + static_cast<std::size_t>(i - x0));
      }
    }
  const auto magnitude = [&](std::size_t c, std::size_t k) {
    return std::fabs(h.diagonal[c](k / static_cast<std::size_t>(hw), k % static_cast<std::size_t>(hw)));
  };
  r.magnitudes.reserve(nc * kept.size());
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t k : kept) r.magnitudes.push_back(magnitude(c, k));
  if (all_magnitudes)
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t j = blocks.y0; j < blocks.y1; ++j)
        for (std::size_t i = blocks.x0; i < blocks.x1; ++i)
          r.all_magnitudes.push_back(magnitude(c, (j - reach.y0) * static_cast<std::size_t>(hw) + (i - reach.x0)));
  return r;
}

std::size_t sigma_quiet_blocks(std::size_t eligible) {
  return static_cast<std::size_t>(kQuietShare * static_cast<double>(eligible));
}

double sigma_from_records(const std::vector<const SigmaRecords*>& parts) {
  std::size_t eligible = 0;
  for (const SigmaRecords* part : parts) eligible += part->energy.size();
  const std::size_t keep = sigma_quiet_blocks(eligible);
  std::vector<float> magnitudes;
  if (keep < kMinimumQuiet) {
    for (const SigmaRecords* part : parts) {
      if (part->all_magnitudes.size() != part->blocks * part->channels)
        throw std::invalid_argument("sigma_from_records: too few quiet blocks; the records need all magnitudes");
      magnitudes.insert(magnitudes.end(), part->all_magnitudes.begin(), part->all_magnitudes.end());
    }
    return mad_sigma(magnitudes);
  }
  // (energy, index) pairs are all distinct, so the chosen set does not depend on the sort.
  struct Entry {
    double energy;
    std::uint64_t index;
    const SigmaRecords* part;
    std::size_t at;
  };
  std::vector<Entry> entries;
  entries.reserve(eligible);
  for (const SigmaRecords* part : parts)
    for (std::size_t k = 0; k < part->energy.size(); ++k) entries.push_back({part->energy[k], part->index[k], part, k});
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep - 1), entries.end(),
                   [](const Entry& a, const Entry& b) {
                     return a.energy < b.energy || (a.energy == b.energy && a.index < b.index);
                   });
  const std::size_t nc = parts.front()->channels;
  magnitudes.reserve(nc * keep);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t k = 0; k < keep; ++k)
      magnitudes.push_back(entries[k].part->magnitudes[c * entries[k].part->energy.size() + entries[k].at]);
  return mad_sigma(magnitudes);
}

double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  if ((nc != 1 && nc != 3) || nx < 2 || ny < 2) return -1.0;
  const SampleRegion whole{nx, ny, 0, 0, nx, ny};
  const BlockRange blocks{0, nx / 2, 0, ny / 2};
  SigmaRecords records = sigma_records(samples, whole, nc, blocks, false);
  if (sigma_quiet_blocks(records.energy.size()) < kMinimumQuiet)
    records = sigma_records(samples, whole, nc, blocks, true);
  return sigma_from_records({&records});
}

}  // namespace pyrclean
