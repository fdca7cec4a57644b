#include "app/sigma_estimate.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/color.h"
#include "plane/plane.h"

namespace {

// The 75th percentile of the standard normal distribution: median |N(0, 1)|.
constexpr double kMadToSigma = 0.6744897501960817;

// A block's activity is summed over the blocks within this distance (3 x 3 blocks, 6 x 6 samples).
constexpr long kRadius = 1;
// The share of the eligible blocks, the quietest ones, whose diagonal details make the estimate.
constexpr double kQuietShare = 0.2;
// Blocks whose neighbourhood mean lies within this many first-pass deviations of 0 or 255 are
// not eligible: noise that is clipped there has shrunk.
constexpr double kClipMargin = 2.0;
// Below this many quiet blocks the first-pass estimate over all blocks is steadier.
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

// The four Haar coefficients of every 2 x 2 block of one channel, as planes of by x bx.
struct Haar {
  MatrixList mean, horizontal, vertical, diagonal;
};

Haar haar_blocks(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  const std::size_t bx = nx / 2, by = ny / 2, plane = nx * ny;
  Haar h;
  for (MatrixList* list : {&h.mean, &h.horizontal, &h.vertical, &h.diagonal})
    list->assign(nc, Matrix(by, std::vector<float>(bx)));
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t j = 0; j < by; ++j)
      for (std::size_t i = 0; i < bx; ++i) {
        const float* p = samples + c * plane + 2 * j * nx + 2 * i;
        const double q00 = p[0], q01 = p[1], q10 = p[nx], q11 = p[nx + 1];
        h.mean[c][j][i] = static_cast<float>(((q00 + q01) + (q10 + q11)) / 4.0);
        h.horizontal[c][j][i] = static_cast<float>(((q00 + q01) - (q10 + q11)) / 2.0);
        h.vertical[c][j][i] = static_cast<float>(((q00 - q01) + (q10 - q11)) / 2.0);
        h.diagonal[c][j][i] = static_cast<float>(((q00 - q01) - (q10 - q11)) / 2.0);
      }
  return h;
}

// The diagonal details of the listed blocks (all blocks when `blocks` is null) in every channel,
// pooled: median |d| / 0.6745.
double mad_sigma(const Haar& h, const std::vector<std::size_t>* blocks) {
  const std::size_t nc = h.diagonal.size(), by = h.diagonal[0].size(), bx = h.diagonal[0][0].size();
  std::vector<float> magnitudes;
  magnitudes.reserve(nc * (blocks ? blocks->size() : bx * by));
  for (std::size_t c = 0; c < nc; ++c) {
    const Matrix& d = h.diagonal[c];
    if (blocks)
      for (std::size_t b : *blocks) magnitudes.push_back(std::fabs(d[b / bx][b % bx]));
    else
      for (const std::vector<float>& row : d)
        for (float v : row) magnitudes.push_back(std::fabs(v));
  }
  return median(magnitudes) / kMadToSigma;
}

// The eligible blocks with their activity: the energy of the horizontal and vertical details of
// all channels over the block's neighbourhood. A block is not eligible when the mean of any
// colour channel over its neighbourhood lies within margin of 0 or 255.
std::vector<std::pair<double, std::size_t>> block_activity(const Haar& h, double margin) {
  const std::size_t nc = h.mean.size();
  const long by = static_cast<long>(h.mean[0].size()), bx = static_cast<long>(h.mean[0][0].size());
  std::vector<std::pair<double, std::size_t>> activity;
  activity.reserve(static_cast<std::size_t>(bx * by));
  for (long j = 0; j < by; ++j)
    for (long i = 0; i < bx; ++i) {
      double energy = 0.0;
      bool eligible = true;
      for (std::size_t c = 0; c < nc; ++c) {
        double sum = 0.0;
        int count = 0;
        for (long y = std::max(j - kRadius, 0L); y <= std::min(j + kRadius, by - 1); ++y)
          for (long x = std::max(i - kRadius, 0L); x <= std::min(i + kRadius, bx - 1); ++x) {
            const double lh = h.horizontal[c][y][x], hl = h.vertical[c][y][x];
            energy += lh * lh + hl * hl;
            sum += h.mean[c][y][x];
            ++count;
          }
        const double mean = sum / count;
        if (mean < margin || mean > 255.0 - margin) eligible = false;
      }
      if (eligible) activity.emplace_back(energy, static_cast<std::size_t>(j * bx + i));
    }
  return activity;
}

}  // namespace

double estimate_sigma(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc) {
  if ((nc != 1 && nc != 3) || nx < 2 || ny < 2) return -1.0;
  Haar h = haar_blocks(samples, nx, ny, nc);
  // The transform is linear: the details of the RGB planes taken to the opponent space are the
  // details of the opponent planes. The means stay RGB for the clipping test.
  if (nc == 3)
    for (MatrixList* list : {&h.horizontal, &h.vertical, &h.diagonal})
      ColorTransform(*list, static_cast<int>(nx / 2), static_cast<int>(ny / 2), 1);

  const double first = mad_sigma(h, nullptr);
  std::vector<std::pair<double, std::size_t>> activity = block_activity(h, kClipMargin * first);
  const std::size_t keep = static_cast<std::size_t>(kQuietShare * activity.size());
  if (keep < kMinimumQuiet) return first;
  // (energy, index) pairs are all distinct, so the chosen set does not depend on the sort.
  std::nth_element(activity.begin(), activity.begin() + (keep - 1), activity.end());
  std::vector<std::size_t> quiet(keep);
  for (std::size_t k = 0; k < keep; ++k) quiet[k] = activity[k].second;
  return mad_sigma(h, &quiet);
}
