// The noise estimate.
//
//   Haar details of every non-overlapping 2 x 2 block at even coordinates, samples p q / r s
//   (top row first), computed in double: horizontal ((p + q) - (r + s)) / 2, vertical
//   ((p - q) + (r - s)) / 2 and diagonal d = ((p - q) - (r - s)) / 2. White noise of deviation
//   sigma gives d the deviation sigma, and the median of |d| divided by 0.6744897501960817 (the
//   75th percentile of the standard normal) is then sigma. Smooth content cancels in d, but
//   edges and texture do not: on a clean-looking photograph the plain median overestimates a
//   sigma of 5 by 30-40 %. So:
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
#include <cmath>
#include <utility>
#include <vector>

#include "denoise/color.h"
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

// The three Haar details of every 2 x 2 block of every channel, as planes of by x bx, and
// how many of the block's samples (all channels) lie at or beyond 0 or 255.
struct Haar {
  PlaneList horizontal, vertical, diagonal;
  std::vector<unsigned char> clipped;
};

bool out_of_range(double v) { return !(v > 0.0 && v < 255.0); }

Haar haar_blocks(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  const std::size_t bx = nx / 2, by = ny / 2, plane = nx * ny;
  Haar h;
  for (PlaneList* list : {&h.horizontal, &h.vertical, &h.diagonal})
    list->assign(nc, Plane(by, bx));
  h.clipped.assign(bx * by, 0);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t j = 0; j < by; ++j)
      for (std::size_t i = 0; i < bx; ++i) {
        const float* p = samples + c * plane + 2 * j * nx + 2 * i;
        const double q00 = p[0], q01 = p[1], q10 = p[nx], q11 = p[nx + 1];
        h.clipped[j * bx + i] += out_of_range(q00) + out_of_range(q01) + out_of_range(q10) +
                                 out_of_range(q11);
        h.horizontal[c](j, i) = static_cast<float>(((q00 + q01) - (q10 + q11)) / 2.0);
        h.vertical[c](j, i) = static_cast<float>(((q00 - q01) + (q10 - q11)) / 2.0);
        h.diagonal[c](j, i) = static_cast<float>(((q00 - q01) - (q10 - q11)) / 2.0);
      }
  return h;
}

// The diagonal details of the listed blocks (all blocks when `blocks` is null) in every channel,
// pooled: median |d| / 0.6745.
double mad_sigma(const Haar& h, const std::vector<std::size_t>* blocks) {
  const std::size_t nc = h.diagonal.size(), by = h.diagonal[0].rows(), bx = h.diagonal[0].cols();
  std::vector<float> magnitudes;
  magnitudes.reserve(nc * (blocks ? blocks->size() : bx * by));
  for (std::size_t c = 0; c < nc; ++c) {
    const Plane& d = h.diagonal[c];
    if (blocks)
      for (std::size_t b : *blocks) magnitudes.push_back(std::fabs(d(b / bx, b % bx)));
    else
      for (std::size_t k = 0; k < d.size(); ++k) magnitudes.push_back(std::fabs(d.data()[k]));
  }
  return median(magnitudes) / kMadToSigma;
}

// The eligible blocks with their activity: the energy of the horizontal and vertical details of
// all channels over the block's neighbourhood. The clipped samples are counted over the
// neighbours only, the block itself aside, so that for white noise the choice stays independent
// of the block's own diagonal details.
std::vector<std::pair<double, std::size_t>> block_activity(const Haar& h) {
  const std::size_t nc = h.diagonal.size();
  const long by = static_cast<long>(h.diagonal[0].rows());
  const long bx = static_cast<long>(h.diagonal[0].cols());
  std::vector<std::pair<double, std::size_t>> activity;
  activity.reserve(static_cast<std::size_t>(bx * by));
  for (long j = 0; j < by; ++j)
    for (long i = 0; i < bx; ++i) {
      double energy = 0.0;
      std::size_t clipped = 0, samples = 0;
      for (long y = std::max(j - kRadius, 0L); y <= std::min(j + kRadius, by - 1); ++y)
        for (long x = std::max(i - kRadius, 0L); x <= std::min(i + kRadius, bx - 1); ++x) {
          if (y != j || x != i) {
            clipped += h.clipped[y * bx + x];
            samples += 4 * nc;
          }
          for (std::size_t c = 0; c < nc; ++c) {
            const double lh = h.horizontal[c](y, x), hl = h.vertical[c](y, x);
            energy += lh * lh + hl * hl;
          }
        }
      if (clipped * kClipShare <= samples)
        activity.emplace_back(energy, static_cast<std::size_t>(j * bx + i));
    }
  return activity;
}

}  // namespace

double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  if ((nc != 1 && nc != 3) || nx < 2 || ny < 2) return -1.0;
  Haar h = haar_blocks(samples, nx, ny, nc);
  // The transform is linear: the details of the RGB planes taken to the opponent space are the
  // details of the opponent planes.
  if (nc == 3)
    for (PlaneList* list : {&h.horizontal, &h.vertical, &h.diagonal})
      ColorTransform(*list, static_cast<int>(nx / 2), static_cast<int>(ny / 2),
                     ColorDirection::to_opponent);

  std::vector<std::pair<double, std::size_t>> activity = block_activity(h);
  const std::size_t keep = static_cast<std::size_t>(kQuietShare * activity.size());
  if (keep < kMinimumQuiet) return mad_sigma(h, nullptr);
  // (energy, index) pairs are all distinct, so the chosen set does not depend on the sort.
  std::nth_element(activity.begin(), activity.begin() + (keep - 1), activity.end());
  std::vector<std::size_t> quiet(keep);
  for (std::size_t k = 0; k < keep; ++k) quiet[k] = activity[k].second;
  return mad_sigma(h, &quiet);
}

}  // namespace pyrclean
