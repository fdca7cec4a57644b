#include "denoise/noise_level.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <omp.h>

#include "denoise/noise_model.h"
#include "plane/tasks.h"

namespace pyrclean {

namespace {

// median |N(0, 1)|.
constexpr double kMadToSigma = 0.6744897501960817;
// The quiet share of the blocks a deviation is measured on, and the fewest quiet blocks.
constexpr double kQuietShare = 0.2;
constexpr std::size_t kMinimumQuiet = 5;
// A block is measured only when at most this share of the samples of its neighbourhood are
// excluded (clipped: the noise there has shrunk).
constexpr double kExcludedShare = 1.0 / 8.0;
// Fewer candidate blocks than this at a scale are measured without the exclusion.
constexpr std::size_t kFewCandidates = 200;
// Bands of brightness, and the blocks a band needs.
constexpr std::size_t kBands = 16;
constexpr std::size_t kBandBlocks = 200;
// Threads for the bands' figures (few: each holds a copy of its band's blocks).
constexpr int kBandThreads = 4;
// A band whose deviation one scale coarser exceeds its own by this factor times the bands'
// median ratio carries texture.
constexpr double kTextureRatio = 1.3;
// After the first monotone fit, levels this far above it are left out.
constexpr double kAboveFit = 1.25;
// Points of the transform's tables and of the normal integral of the expected value.
constexpr std::size_t kTablePoints = 4097;
constexpr int kNormalPoints = 97;
// Cells of the inverse's search over the expected table's range.
constexpr std::size_t kCells = kTablePoints - 1;
// Rows of blocks (or samples) a task of the estimate's per-row loops takes.
constexpr std::size_t kTaskRows = 16;

// body(first, last) for the row ranges [first, last) of rows 0 .. rows - 1, kTaskRows at a time,
// on the OpenMP default of threads; each row is the body's own, so nothing depends on them.
template <class Body>
void for_row_ranges(std::size_t rows, const Body& body) {
  run_tasks(static_cast<int>((rows + kTaskRows - 1) / kTaskRows), omp_get_max_threads(), [&](int t) {
    const std::size_t first = static_cast<std::size_t>(t) * kTaskRows;
    body(first, std::min(first + kTaskRows, rows));
  });
}
constexpr double kNormalReach = 6.0;

// The Haar details of a plane's 2 x 2 blocks at a scale, in units of the samples' white noise
// (2^(scale-1) times those of the means), the blocks' sums of means, and the share of excluded
// samples under a block. The arrays are left unset until haar_blocks writes them, by rows on many
// threads (their pages are first touched there, not by one thread clearing them).
struct HaarScale {
  std::size_t bx = 0, by = 0;
  std::unique_ptr<double[]> h, v, d, sum, out;
};

// The blocks of a w x h grid of values (value(k), share excluded out(k)), details times gain.
template <class Value, class Out>
HaarScale haar_blocks(std::size_t w, std::size_t h, double gain, const Value& value, const Out& out) {
  HaarScale z;
  z.bx = w / 2;
  z.by = h / 2;
  const std::size_t n = z.bx * z.by;
  for (std::unique_ptr<double[]>* a : {&z.h, &z.v, &z.d, &z.sum, &z.out}) a->reset(new double[n]);
  for_row_ranges(z.by, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j)
      for (std::size_t i = 0; i < z.bx; ++i) {
        const std::size_t k = 2 * j * w + 2 * i, b = j * z.bx + i;
        const double p = value(k), q = value(k + 1), r = value(k + w), t = value(k + w + 1);
        z.h[b] = gain * ((p + q) - (r + t)) / 2.0;
        z.v[b] = gain * ((p - q) + (r - t)) / 2.0;
        z.d[b] = gain * ((p - q) - (r - t)) / 2.0;
        z.sum[b] = (p + q) + (r + t);
        z.out[b] = ((out(k) + out(k + 1)) + (out(k + w) + out(k + w + 1))) / 4.0;
      }
  });
  return z;
}

// The finest scale of a plane (excluded: nx * ny flags, or empty).
HaarScale finest_scale(const float* plane, std::size_t nx, std::size_t ny,
                       const std::vector<unsigned char>& excluded) {
  return haar_blocks(
      nx, ny, 1.0, [&](std::size_t k) { return static_cast<double>(plane[k]); },
      [&](std::size_t k) { return excluded.empty() ? 0.0 : static_cast<double>(excluded[k]); });
}

// The next coarser scale, `scale` the coarser one's number: the blocks of the finer one's 2 x 2
// means.
HaarScale coarser_scale(const HaarScale& z, int scale) {
  return haar_blocks(
      z.bx, z.by, std::ldexp(1.0, scale - 1), [&](std::size_t k) { return z.sum[k] / 4.0; },
      [&](std::size_t k) { return z.out[k]; });
}

HaarScale haar_scale(const float* plane, std::size_t nx, std::size_t ny,
                     const std::vector<unsigned char>& excluded, int scale) {
  HaarScale z = finest_scale(plane, nx, ny, excluded);
  for (int s = 2; s <= scale; ++s) z = coarser_scale(z, s);
  return z;
}

// Blocks [i0, i1) x [j0, j1) of a scale's grid, each with all 8 neighbours on it.
struct BlockSpan {
  std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};

// The blocks with all 8 neighbours on the grid.
BlockSpan interior(const HaarScale& z) {
  if (z.bx < 3 || z.by < 3) return {};
  return {1, z.bx - 1, 1, z.by - 1};
}

// Whether at most kExcludedShare of the samples under block (i, j)'s 3 x 3 neighbourhood are
// excluded.
bool candidate_block(const HaarScale& z, std::size_t i, std::size_t j) {
  double out = 0.0;
  for (std::size_t y = j - 1; y <= j + 1; ++y)
    for (std::size_t x = i - 1; x <= i + 1; ++x) out += z.out[y * z.bx + x];
  return out <= 9.0 * kExcludedShare;
}

// The candidate blocks of `span`.
std::size_t candidate_count(const HaarScale& z, const BlockSpan& span) {
  std::size_t n = 0;
  for (std::size_t j = span.j0; j < span.j1; ++j)
    for (std::size_t i = span.i0; i < span.i1; ++i) n += candidate_block(z, i, j);
  return n;
}

// Calls visit(b, energy, candidate) for the blocks b of `span` in raster order, with `energy`
// summed over the block's 3 x 3 neighbourhood (the block itself included when `own`) and
// `candidate` candidate_block's.
template <class Energy, class Visit>
void for_blocks(const HaarScale& z, const BlockSpan& span, bool own, const Energy& energy_of, const Visit& visit) {
  for (std::size_t j = span.j0; j < span.j1; ++j)
    for (std::size_t i = span.i0; i < span.i1; ++i) {
      double energy = 0.0;
      for (std::size_t y = j - 1; y <= j + 1; ++y)
        for (std::size_t x = i - 1; x <= i + 1; ++x) {
          const std::size_t k = y * z.bx + x;
          if (own || k != j * z.bx + i) energy += energy_of(k);
        }
      visit(j * z.bx + i, energy, candidate_block(z, i, j));
    }
}

using Block = LevelBlock;

// Calls take(b, block) for the candidate blocks b of `span` of a plane's scale, which was
// made with the plane's clipped samples excluded.
template <class Take>
void level_blocks(const HaarScale& z, const BlockSpan& span, const Take& take) {
  for_blocks(
      z, span, true, [&](std::size_t k) { return z.h[k] * z.h[k] + z.v[k] * z.v[k]; },
      [&](std::size_t b, double energy, bool candidate) {
        if (!candidate) return;
        double sum = 0.0;
        for (std::size_t y = b / z.bx - 1; y <= b / z.bx + 1; ++y)
          for (std::size_t x = b % z.bx - 1; x <= b % z.bx + 1; ++x) sum += z.sum[y * z.bx + x];
        take(b, Block{z.d[b], energy, sum / 36.0});
      });
}

// A plane's samples at or beyond 0 or 255 (nx x ny).
std::vector<unsigned char> clipped_samples(const float* plane, std::size_t nx, std::size_t ny) {
  std::vector<unsigned char> clipped(nx * ny);
  for_row_ranges(ny, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t k = y0 * nx; k < y1 * nx; ++k) clipped[k] = !(plane[k] > 0.0f && plane[k] < 255.0f);
  });
  return clipped;
}

// `all` with one item for each candidate block of `span` of z appended, in raster order:
// fill(rows, at) writes those of the block rows `rows` from `at` on. kTaskRows rows a task on
// the OpenMP default of threads, each task's blocks counted first so that it writes straight
// into its place: the sequence of one pass, with no parts held apart.
template <class Item, class Fill>
std::vector<Item> collect_candidates(const HaarScale& z, const BlockSpan& span, std::vector<Item> all,
                                     const Fill& fill) {
  const std::size_t tasks = (span.j1 - span.j0 + kTaskRows - 1) / kTaskRows;
  const auto part = [&span](int t) {
    BlockSpan rows = span;
    rows.j0 = span.j0 + static_cast<std::size_t>(t) * kTaskRows;
    rows.j1 = std::min(rows.j0 + kTaskRows, span.j1);
    return rows;
  };
  std::vector<std::size_t> first(tasks + 1, 0);
  run_tasks(static_cast<int>(tasks), omp_get_max_threads(),
            [&](int t) { first[static_cast<std::size_t>(t) + 1] = candidate_count(z, part(t)); });
  first[0] = all.size();
  for (std::size_t t = 0; t < tasks; ++t) first[t + 1] += first[t];
  all.resize(first[tasks]);
  run_tasks(static_cast<int>(tasks), omp_get_max_threads(),
            [&](int t) { fill(part(t), all.data() + first[static_cast<std::size_t>(t)]); });
  return all;
}

// (energy, b) of the interior blocks b of whose 3 x 3 neighbourhood at most kExcludedShare of
// the samples are excluded, in raster order (for_blocks, the block itself left out of the
// energy).
template <class Energy>
std::vector<std::pair<double, std::size_t>> quiet_candidates(const HaarScale& z, const Energy& energy_of) {
  using Candidate = std::pair<double, std::size_t>;
  return collect_candidates(z, interior(z), std::vector<Candidate>(), [&](const BlockSpan& rows, Candidate* at) {
    for_blocks(z, rows, false, energy_of, [&](std::size_t b, double energy, bool candidate) {
      if (candidate) *at++ = Candidate(energy, b);
    });
  });
}

// `blocks` with the level blocks of the interior of a plane's scale z appended.
std::vector<Block> scale_blocks(const HaarScale& z, std::vector<Block> blocks) {
  return collect_candidates(z, interior(z), std::move(blocks), [&](const BlockSpan& rows, Block* at) {
    level_blocks(z, rows, [&](std::size_t, const Block& b) { *at++ = b; });
  });
}

// The level blocks of a plane at a scale and at the next coarser one, appended to those of the
// planes before it.
struct ScaleBlocks {
  std::vector<Block> fine, coarse;
};

ScaleBlocks scale_blocks(const float* plane, std::size_t nx, std::size_t ny, int scale, ScaleBlocks blocks) {
  HaarScale z = haar_scale(plane, nx, ny, clipped_samples(plane, nx, ny), scale);
  blocks.fine = scale_blocks(z, std::move(blocks.fine));
  z = coarser_scale(z, scale + 1);
  blocks.coarse = scale_blocks(z, std::move(blocks.coarse));
  return blocks;
}

// The pixels a part's blocks and their neighbours cover at every scale up to kScales, from a
// multiple of the coarsest block on (so that the blocks of every scale there are the image's):
// a window of the image, and its samples cut from a region's planes.
struct Window {
  std::size_t x = 0, y = 0, w = 0, h = 0;
};

constexpr std::size_t kCoarsestBlock = std::size_t{1} << kScales;

Window part_window(const SampleRegion& r, const PixelRange& part) {
  if (!(part.x0 < part.x1 && part.x1 <= r.nx && part.y0 < part.y1 && part.y1 <= r.ny))
    throw std::invalid_argument("a part of the image: a rectangle of its pixels");
  constexpr std::size_t B = kCoarsestBlock;
  Window win;
  win.x = part.x0 >= B ? (part.x0 - B) / B * B : 0;
  win.y = part.y0 >= B ? (part.y0 - B) / B * B : 0;
  const std::size_t xe = std::min(r.nx, part.x1 + 2 * B), ye = std::min(r.ny, part.y1 + 2 * B);
  if (win.x < r.x || win.y < r.y || xe > r.x + r.width || ye > r.y + r.height)
    throw std::invalid_argument("the samples of a part must hold it and the 16 pixels around it in the image");
  win.w = xe - win.x;
  win.h = ye - win.y;
  return win;
}

template <class T>
std::vector<T> window_of(const T* plane, const SampleRegion& r, const Window& win) {
  std::vector<T> out(win.w * win.h);
  for (std::size_t y = 0; y < win.h; ++y)
    std::copy_n(plane + (win.y + y - r.y) * r.width + (win.x - r.x), win.w, out.data() + y * win.w);
  return out;
}

// The part's blocks at a scale whose every neighbour lies in the image, on the window's grid z,
// and the whole image's blocks a row at that scale.
struct PartBlocks {
  BlockSpan span;
  std::size_t x = 0, y = 0, row = 0;  // the window's first block; the image's blocks a row
  std::uint64_t index(std::size_t b, std::size_t bx) const {
    return static_cast<std::uint64_t>(b / bx + y) * row + (b % bx + x);
  }
};

PartBlocks part_blocks(const SampleRegion& r, const PixelRange& part, const Window& win, int scale) {
  const std::size_t step = std::size_t{1} << scale;
  const std::size_t bx = r.nx >> scale, by = r.ny >> scale;
  PartBlocks p;
  p.x = win.x >> scale;
  p.y = win.y >> scale;
  p.row = bx;
  const auto first = [step](std::size_t v) { return std::max<std::size_t>((v + step - 1) / step, 1); };
  const auto end = [step](std::size_t v, std::size_t n) { return std::min((v + step - 1) / step, n > 0 ? n - 1 : 0); };
  const std::size_t i0 = first(part.x0), i1 = end(part.x1, bx), j0 = first(part.y0), j1 = end(part.y1, by);
  if (i0 < i1 && j0 < j1) p.span = {i0 - p.x, i1 - p.x, j0 - p.y, j1 - p.y};
  return p;
}

// The blocks of one plane and scale from every part, in the whole image's raster order.
std::vector<Block> merged_blocks(const std::vector<const LevelBlockRecords*>& parts, std::size_t plane, int scale) {
  std::vector<std::pair<std::uint64_t, const Block*>> all;
  for (const LevelBlockRecords* p : parts) {
    const std::size_t k = plane * static_cast<std::size_t>(p->last - p->first + 1) + static_cast<std::size_t>(scale - p->first);
    for (std::size_t m = 0; m < p->blocks[k].size(); ++m) all.emplace_back(p->index[k][m], &p->blocks[k][m]);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Block> out(all.size());
  for (std::size_t m = 0; m < all.size(); ++m) out[m] = *all[m].second;
  return out;
}

// The quietest share of the blocks (at least kMinimumQuiet, or all of them) moved to the front;
// how many.
std::size_t quiet_front(std::vector<Block>& blocks) {
  std::size_t keep = static_cast<std::size_t>(kQuietShare * static_cast<double>(blocks.size()));
  if (keep < kMinimumQuiet) return blocks.size();
  std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                   blocks.end(), [](const Block& a, const Block& b) {
                     return a.activity < b.activity || (a.activity == b.activity && a.level < b.level);
                   });
  return keep;
}

double median_of(std::vector<double>& values) {
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
  double v = values[half];
  if (values.size() % 2 == 0)
    v = (v + *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half))) / 2.0;
  return v;
}

double median_abs_diagonal(const std::vector<Block>& blocks, std::size_t count) {
  if (count == 0) return 0.0;
  std::vector<double> m(count);
  for (std::size_t k = 0; k < count; ++k) m[k] = std::fabs(blocks[k].diagonal);
  return median_of(m);
}

// The deviation of the quiet blocks' diagonal details (median |d| / 0.6745) and their mean
// brightness and mean squared detail.
struct QuietFigures {
  double sigma = 0.0, level = 0.0, square = 0.0;
  std::size_t count = 0;
};

QuietFigures quiet_figures(std::vector<Block> blocks) {
  QuietFigures f;
  f.count = quiet_front(blocks);
  if (f.count == 0) return f;
  f.sigma = median_abs_diagonal(blocks, f.count) / kMadToSigma;
  for (std::size_t k = 0; k < f.count; ++k) {
    f.level += blocks[k].level;
    f.square += blocks[k].diagonal * blocks[k].diagonal;
  }
  f.level /= static_cast<double>(f.count);
  f.square /= static_cast<double>(f.count);
  return f;
}

// The weighted least-squares fit of a sequence by a non-decreasing one (pool adjacent
// violators).
std::vector<double> isotonic(const std::vector<double>& y, const std::vector<double>& w) {
  std::vector<double> value, weight;
  std::vector<std::size_t> size;
  for (std::size_t k = 0; k < y.size(); ++k) {
    value.push_back(y[k]);
    weight.push_back(w[k]);
    size.push_back(1);
    while (value.size() > 1 && value[value.size() - 2] > value.back()) {
      const std::size_t n = value.size();
      const double merged = (value[n - 2] * weight[n - 2] + value[n - 1] * weight[n - 1]) /
                            (weight[n - 2] + weight[n - 1]);
      value[n - 2] = merged;
      weight[n - 2] += weight[n - 1];
      size[n - 2] += size[n - 1];
      value.pop_back();
      weight.pop_back();
      size.pop_back();
    }
  }
  std::vector<double> fit;
  for (std::size_t k = 0; k < value.size(); ++k) fit.insert(fit.end(), size[k], value[k]);
  return fit;
}

// The monotone curve (rising or falling, the smaller weighted squared error on log sigma)
// through the levels marked kept; the curve's knots are those levels.
NoiseLevelFunction monotone_curve(const std::vector<NoiseLevel>& levels) {
  std::vector<double> x, y, w;
  for (const NoiseLevel& l : levels)
    if (l.kept) {
      x.push_back(l.mean);
      y.push_back(std::log(l.sigma));
      w.push_back(static_cast<double>(l.blocks));
    }
  NoiseLevelFunction curve;
  if (x.empty()) return curve;
  const std::vector<double> rising = isotonic(y, w);
  std::vector<double> negated(y.size());
  std::transform(y.begin(), y.end(), negated.begin(), [](double v) { return -v; });
  std::vector<double> falling = isotonic(negated, w);
  for (double& v : falling) v = -v;
  double er = 0.0, ef = 0.0;
  for (std::size_t k = 0; k < y.size(); ++k) {
    er += w[k] * (y[k] - rising[k]) * (y[k] - rising[k]);
    ef += w[k] * (y[k] - falling[k]) * (y[k] - falling[k]);
  }
  const std::vector<double>& fit = er <= ef ? rising : falling;
  curve.x = x;
  for (double v : fit) curve.sigma.push_back(std::exp(v));
  return curve;
}

}  // namespace

double NoiseLevelFunction::at(double value) const {
  if (value <= x.front()) return sigma.front();
  if (value >= x.back()) return sigma.back();
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), value) - x.begin());
  const double t = (value - x[k - 1]) / (x[k] - x[k - 1]);
  return sigma[k - 1] + t * (sigma[k] - sigma[k - 1]);
}

double NoiseLevelFunction::spread() const {
  if (sigma.empty()) return 1.0;
  const auto [lo, hi] = std::minmax_element(sigma.begin(), sigma.end());
  return *hi / *lo;
}

// The bands split the blocks of all planes, sorted by brightness, into kBands runs of equal
// count (so that an image whose samples crowd in the shadows, such as linear data, still gets
// as many levels as one spread over 0-255); a band's deviation one scale coarser is measured on
// the blocks of that scale whose brightness falls in the band's range.
namespace {

// The fit from the blocks of all planes at the scale measured and the next, each plane's in
// raster order, the planes one after the other.
NoiseLevelFit levels_of(std::vector<Block> fine, std::vector<Block> coarse) {
  NoiseLevelFit fit;
  const std::size_t per_band = fine.size() / kBands;
  if (per_band < kBandBlocks) {
    // Too few blocks for bands: one level over the whole image.
    const QuietFigures q = quiet_figures(fine);
    if (q.sigma > 0.0) {
      fit.levels.push_back({q.level, q.sigma, q.count, true});
      fit.curve = monotone_curve(fit.levels);
    }
    return fit;
  }
  const auto by_level = [](const Block& a, const Block& b) { return a.level < b.level; };
  // The two sorts side by side.
  run_tasks(2, 2, [&](int t) {
    std::vector<Block>& blocks = t ? coarse : fine;
    std::sort(blocks.begin(), blocks.end(), by_level);
  });
  // The bands on up to kBandThreads threads, each into its own slot (each band's copies of its
  // blocks held at once on every thread); the ratios gathered in band order after.
  std::vector<double> ratio_of(kBands, 0.0);
  fit.levels.resize(kBands);
  run_tasks(static_cast<int>(kBands), kBandThreads, [&](int t) {
    const std::size_t band = static_cast<std::size_t>(t);
    const auto first = fine.begin() + static_cast<std::ptrdiff_t>(band * per_band);
    const auto last = band + 1 == kBands ? fine.end() : first + static_cast<std::ptrdiff_t>(per_band);
    const QuietFigures q = quiet_figures(std::vector<Block>(first, last));
    LevelVariance unclipped{q.level, q.square, q.count};
    // The median's deviation, taken to the unclipped noise by the share the clip left of the
    // mean square.
    NoiseLevel level{q.level, q.sigma, q.count, q.sigma > 0.0 && q.square > 0.0};
    if (level.kept && unclip_gaussian_level(&unclipped)) {
      level.mean = unclipped.mean;
      level.sigma = q.sigma * std::sqrt(unclipped.variance / q.square);
    } else {
      level.kept = false;
    }
    const double lo = first->level, hi = (last - 1)->level;
    const auto c0 = std::lower_bound(coarse.begin(), coarse.end(), Block{0, 0, lo}, by_level);
    const auto c1 = std::upper_bound(coarse.begin(), coarse.end(), Block{0, 0, hi}, by_level);
    const QuietFigures g = quiet_figures(std::vector<Block>(c0, c1));
    if (level.kept && g.count >= kMinimumQuiet && g.sigma > 0.0) ratio_of[band] = g.sigma / q.sigma;
    fit.levels[band] = level;
  });
  std::vector<double> ratios;
  for (double r : ratio_of)
    if (r > 0.0) ratios.push_back(r);
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    const double typical = ratios[ratios.size() / 2];
    for (std::size_t band = 0; band < kBands; ++band)
      if (ratio_of[band] > kTextureRatio * typical) fit.levels[band].kept = false;
  }
  fit.curve = monotone_curve(fit.levels);
  if (fit.curve.empty()) return fit;
  for (NoiseLevel& l : fit.levels)
    if (l.kept && l.sigma > kAboveFit * fit.curve.at(l.mean)) l.kept = false;
  fit.curve = monotone_curve(fit.levels);
  return fit;
}

}  // namespace

NoiseLevelFit measure_noise_levels(const float* samples, std::size_t nx, std::size_t ny,
                                   std::size_t planes, int scale) {
  // Room for every block of every plane (the interior's are fewer): no growth, no copies.
  ScaleBlocks blocks;
  blocks.fine.reserve(planes * (nx >> scale) * (ny >> scale));
  blocks.coarse.reserve(planes * (nx >> (scale + 1)) * (ny >> (scale + 1)));
  for (std::size_t c = 0; c < planes; ++c)
    blocks = scale_blocks(samples + c * nx * ny, nx, ny, scale, std::move(blocks));
  return levels_of(std::move(blocks.fine), std::move(blocks.coarse));
}

LevelBlockRecords level_block_records(const float* samples, const SampleRegion& region, std::size_t planes,
                                      const PixelRange& part, int first, int last) {
  if (!(1 <= first && first <= last && last <= kScales))
    throw std::invalid_argument("level_block_records: scales 1 to 3");
  const Window win = part_window(region, part);
  LevelBlockRecords out;
  out.first = first;
  out.last = last;
  out.planes = planes;
  for (std::size_t c = 0; c < planes; ++c) {
    const std::vector<float> plane = window_of(samples + c * region.width * region.height, region, win);
    HaarScale z = finest_scale(plane.data(), win.w, win.h, clipped_samples(plane.data(), win.w, win.h));
    for (int scale = 1; scale <= last; ++scale) {
      if (scale > 1) z = coarser_scale(z, scale);
      if (scale < first) continue;
      const PartBlocks p = part_blocks(region, part, win, scale);
      std::vector<std::uint64_t>& index = out.index.emplace_back();
      std::vector<Block>& blocks = out.blocks.emplace_back();
      level_blocks(z, p.span, [&](std::size_t b, const Block& block) {
        index.push_back(p.index(b, z.bx));
        blocks.push_back(block);
      });
    }
  }
  return out;
}

NoiseLevelFit measure_noise_levels(const std::vector<const LevelBlockRecords*>& parts, int scale) {
  if (parts.empty()) throw std::invalid_argument("measure_noise_levels: no parts");
  for (const LevelBlockRecords* p : parts)
    if (p->planes != parts[0]->planes || p->first > scale || p->last < scale + 1)
      throw std::invalid_argument("measure_noise_levels: parts of other planes or scales");
  std::vector<Block> fine, coarse;
  for (std::size_t c = 0; c < parts[0]->planes; ++c) {
    const std::vector<Block> f = merged_blocks(parts, c, scale);
    fine.insert(fine.end(), f.begin(), f.end());
    const std::vector<Block> g = merged_blocks(parts, c, scale + 1);
    coarse.insert(coarse.end(), g.begin(), g.end());
  }
  return levels_of(std::move(fine), std::move(coarse));
}

namespace {

// A scale's share of the samples' energy in a Haar decomposition (3 bands of 4^-s of the
// coefficients each); the coarser scales and the low-pass residual are taken as the last.
constexpr double kShare[kScales] = {0.75, 0.1875, 0.0625};

// One scale's figures of nc channels added to `levels`, from the candidate blocks (their
// neighbours' luminance energy and their place, in the whole image's raster order) and
// detail(c, band, place) (band 0, 1, 2: horizontal, vertical, diagonal).
template <class Detail>
void scale_figures(std::vector<std::pair<double, std::size_t>>& candidates, std::size_t nc, int scale,
                   const Detail& detail, std::vector<ChannelNoiseLevel>& levels) {
  std::size_t keep = static_cast<std::size_t>(kQuietShare * static_cast<double>(candidates.size()));
  if (keep < kMinimumQuiet) keep = candidates.size();
  if (keep > 0 && keep < candidates.size())
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep - 1), candidates.end());
  run_tasks(static_cast<int>(nc), static_cast<int>(nc), [&](int t) {
    const std::size_t c = static_cast<std::size_t>(t);
    double variance = 0.0, diagonal = 0.0;
    for (int band = 0; band < 3; ++band) {
      std::vector<double> squares(keep);
      for (std::size_t k = 0; k < keep; ++k) {
        const double v = detail(c, band, candidates[k].second);
        squares[k] = v * v;
      }
      diagonal = keep ? median_of(squares) / (kMadToSigma * kMadToSigma) : 0.0;
      variance += diagonal / 3.0;
    }
    levels[c].by_scale.push_back(std::sqrt(variance));
    levels[c].diagonal.push_back(std::sqrt(diagonal));
    levels[c].rms += kShare[scale - 1] * variance;
  });
}

void finish_levels(std::vector<ChannelNoiseLevel>& levels) {
  for (ChannelNoiseLevel& l : levels) l.rms = std::sqrt(l.rms);
}

}  // namespace

std::vector<ChannelNoiseLevel> noise_by_scale(const float* planes, std::size_t nx, std::size_t ny,
                                             std::size_t nc,
                                             const std::vector<unsigned char>& excluded) {
  std::vector<ChannelNoiseLevel> levels(nc);
  std::vector<HaarScale> z(nc);
  for (int scale = 1; scale <= kScales; ++scale) {
    for (std::size_t c = 0; c < nc; ++c)
      z[c] = scale == 1 ? finest_scale(planes + c * nx * ny, nx, ny, excluded) : coarser_scale(z[c], scale);
    const HaarScale& lum = z[0];
    const auto energy_of = [&](std::size_t k) {
      return lum.h[k] * lum.h[k] + lum.v[k] * lum.v[k] + lum.d[k] * lum.d[k];
    };
    std::vector<std::pair<double, std::size_t>> candidates = quiet_candidates(lum, energy_of);
    if (candidates.size() < kFewCandidates) {
      // Clipped samples nearly everywhere at this scale (a dark picture): measured on all blocks
      // rather than on none.
      candidates = quiet_candidates(haar_scale(planes, nx, ny, {}, scale), energy_of);
    }
    scale_figures(candidates, nc, scale, [&](std::size_t c, int band, std::size_t b) {
      return band == 0 ? z[c].h[b] : band == 1 ? z[c].v[b] : z[c].d[b];
    }, levels);
  }
  finish_levels(levels);
  return levels;
}

NoiseScaleRecords noise_scale_records(const float* planes, const SampleRegion& region, std::size_t nc,
                                      const std::vector<unsigned char>& excluded, const PixelRange& part) {
  if (!excluded.empty() && excluded.size() != region.width * region.height)
    throw std::invalid_argument("noise_scale_records: a flag for each pixel of the region, or none");
  const Window win = part_window(region, part);
  const std::vector<unsigned char> out = excluded.empty() ? excluded : window_of(excluded.data(), region, win);
  NoiseScaleRecords records;
  records.channels = nc;
  std::vector<HaarScale> z(nc);
  for (int scale = 1; scale <= kScales; ++scale) {
    for (std::size_t c = 0; c < nc; ++c)
      z[c] = scale == 1 ? finest_scale(window_of(planes + c * region.width * region.height, region, win).data(),
                                       win.w, win.h, out)
                        : coarser_scale(z[c], scale);
    const HaarScale& lum = z[0];
    const PartBlocks p = part_blocks(region, part, win, scale);
    NoiseScaleRecords::Scale& r = records.scales[static_cast<std::size_t>(scale - 1)];
    for_blocks(
        lum, p.span, false,
        [&](std::size_t k) { return lum.h[k] * lum.h[k] + lum.v[k] * lum.v[k] + lum.d[k] * lum.d[k]; },
        [&](std::size_t b, double energy, bool candidate) {
          r.index.push_back(p.index(b, lum.bx));
          r.energy.push_back(energy);
          r.candidate.push_back(candidate);
          for (std::size_t c = 0; c < nc; ++c) {
            r.details.push_back(z[c].h[b]);
            r.details.push_back(z[c].v[b]);
            r.details.push_back(z[c].d[b]);
          }
        });
  }
  return records;
}

std::vector<ChannelNoiseLevel> noise_by_scale(const std::vector<const NoiseScaleRecords*>& parts,
                                              std::size_t nc) {
  if (parts.empty()) throw std::invalid_argument("noise_by_scale: no parts");
  for (const NoiseScaleRecords* p : parts)
    if (p->channels < nc) throw std::invalid_argument("noise_by_scale: parts of fewer channels");
  std::vector<ChannelNoiseLevel> levels(nc);
  for (int scale = 1; scale <= kScales; ++scale) {
    const std::size_t s = static_cast<std::size_t>(scale - 1);
    // Every block of every part in the whole image's raster order: (index, part, place).
    std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> order;
    for (std::size_t q = 0; q < parts.size(); ++q)
      for (std::size_t m = 0; m < parts[q]->scales[s].index.size(); ++m) order.emplace_back(parts[q]->scales[s].index[m], q, m);
    std::sort(order.begin(), order.end());
    const auto energy = [&](std::size_t k) { return parts[std::get<1>(order[k])]->scales[s].energy[std::get<2>(order[k])]; };
    std::vector<std::pair<double, std::size_t>> candidates;
    for (std::size_t k = 0; k < order.size(); ++k)
      if (parts[std::get<1>(order[k])]->scales[s].candidate[std::get<2>(order[k])]) candidates.emplace_back(energy(k), k);
    if (candidates.size() < kFewCandidates) {
      // As on the whole image: all blocks.
      candidates.clear();
      for (std::size_t k = 0; k < order.size(); ++k) candidates.emplace_back(energy(k), k);
    }
    scale_figures(candidates, nc, scale, [&](std::size_t c, int band, std::size_t k) {
      const NoiseScaleRecords& p = *parts[std::get<1>(order[k])];
      return p.scales[s].details[(std::get<2>(order[k]) * p.channels + c) * 3 + static_cast<std::size_t>(band)];
    }, levels);
  }
  finish_levels(levels);
  return levels;
}

Plane noise_spectrum(const std::vector<double>& by_scale, std::size_t n) {
  Plane spectrum(n, n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double fu = static_cast<double>(std::min(i, n - i)) / static_cast<double>(n);
      const double fv = static_cast<double>(std::min(j, n - j)) / static_cast<double>(n);
      const double r = std::max(fu, fv);
      // Octave position: 0 at the centre of scale 1's octave (3/8), 1 at scale 2's, ...
      const double t = r > 0.0 ? std::clamp(std::log2(0.375 / r), 0.0, double(kScales - 1))
                               : double(kScales - 1);
      const std::size_t k = std::min(static_cast<std::size_t>(t), static_cast<std::size_t>(kScales - 2));
      const double w = t - static_cast<double>(k);
      const double v = std::exp((1.0 - w) * 2.0 * std::log(by_scale[k]) + w * 2.0 * std::log(by_scale[k + 1]));
      spectrum(i, j) = static_cast<float>(v);
      total += v;
    }
  const double mean = total / static_cast<double>(n * n);
  for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum.data()[k] = static_cast<float>(spectrum.data()[k] / mean);
  return spectrum;
}

StabilisingTransform::StabilisingTransform(const NoiseLevelFunction& curve, double lo, double hi)
    : lo_(lo), hi_(hi), step_(0.0) {
  if (curve.empty() || !(lo < hi)) throw std::invalid_argument("a stabilising transform needs a noise curve and lo below hi");
  step_ = (hi - lo) / static_cast<double>(kTablePoints - 1);
  integral_.resize(kTablePoints);
  integral_[0] = 0.0;
  double previous = 1.0 / curve.at(lo);
  for (std::size_t i = 1; i < kTablePoints; ++i) {
    const double next = 1.0 / curve.at(lo + static_cast<double>(i) * step_);
    integral_[i] = integral_[i - 1] + 0.5 * step_ * (previous + next);
    previous = next;
  }
  k_ = (hi - lo) / integral_.back();
  for (double& v : integral_) v = lo + k_ * v;
  // E[forward(clip(x + sigma(x) n))] by the trapezoid rule over n in [-6, 6], weights the normal
  // density normalised to sum 1.
  std::vector<double> node(kNormalPoints), weight(kNormalPoints);
  double total = 0.0;
  for (int q = 0; q < kNormalPoints; ++q) {
    node[q] = -kNormalReach + 2.0 * kNormalReach * q / (kNormalPoints - 1);
    weight[q] = std::exp(-0.5 * node[q] * node[q]) * (q == 0 || q == kNormalPoints - 1 ? 0.5 : 1.0);
    total += weight[q];
  }
  expected_.resize(kTablePoints);
  // The sample clean x gives with noise n (standard normal): Gaussian of the curve's deviation
  // on the samples, or, for a model in linear light, Gaussian there, clipped and through the
  // file's curve.
  const auto noisy = [&](double x, double s, double n) {
    if (!curve.linear) return x + s * n;
    const LinearLightNoise& m = *curve.linear;
    const double u = 255.0 * m.transfer.decode(x / 255.0);
    const double z = u + std::sqrt(std::max(m.a * u + m.b, 0.0)) * n;
    return 255.0 * m.transfer.encode(z / 255.0);
  };
  // Each entry alone on the thread pool (a model in linear light takes a power per node).
  constexpr std::size_t kEntries = 128;
  run_tasks(static_cast<int>((kTablePoints + kEntries - 1) / kEntries), omp_get_max_threads(), [&](int t) {
    const std::size_t first = static_cast<std::size_t>(t) * kEntries;
    for (std::size_t i = first; i < std::min(first + kEntries, kTablePoints); ++i) {
      const double x = lo + static_cast<double>(i) * step_, s = curve.at(x);
      double e = 0.0;
      for (int q = 0; q < kNormalPoints; ++q) e += weight[q] * forward(noisy(x, s, node[q]));
      expected_[i] = e / total;
    }
  });
  // The expectation rises with x; rounding must not make the table fall.
  for (std::size_t i = 1; i < kTablePoints; ++i) expected_[i] = std::max(expected_[i], expected_[i - 1]);
  const double span = expected_.back() - expected_.front();
  cell_scale_ = span > 0.0 ? static_cast<double>(kCells) / span : 0.0;
  first_.resize(kCells + 1);
  std::size_t k = 0;
  for (std::size_t c = 0; c <= kCells; ++c) {
    while (k < kTablePoints && cell_of(expected_[k]) < c) ++k;
    first_[c] = static_cast<std::uint32_t>(k);
  }
}

std::size_t StabilisingTransform::cell_of(double d) const {
  return std::min(static_cast<std::size_t>((d - expected_.front()) * cell_scale_), kCells - 1);
}

double StabilisingTransform::forward(double y) const {
  const double p = (std::clamp(y, lo_, hi_) - lo_) / step_;
  const std::size_t k = std::min(static_cast<std::size_t>(p), kTablePoints - 2);
  const double t = p - static_cast<double>(k);
  return integral_[k] + t * (integral_[k + 1] - integral_[k]);
}

double StabilisingTransform::inverse(double d) const {
  if (!(d > expected_.front())) return lo_;
  if (!(d < expected_.back())) return hi_;
  // Cells are monotone in the value: entries of lower cells lie below d, of higher ones above,
  // so the upper bound lies among the entries of d's cell and the first one after them.
  const std::size_t c = cell_of(d);
  const auto first = expected_.begin() + first_[c], last = expected_.begin() + first_[c + 1];
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(first, last, d) - expected_.begin());
  const double e0 = expected_[k - 1], e1 = expected_[k];
  const double t = e1 > e0 ? (d - e0) / (e1 - e0) : 0.0;
  return lo_ + (static_cast<double>(k - 1) + t) * step_;
}

void StabilisingTransform::forward(float* samples, std::size_t count) const {
  for (float* v = samples; v < samples + count; ++v) *v = static_cast<float>(forward(*v));
}

void StabilisingTransform::inverse(float* samples, std::size_t count) const {
  for (float* v = samples; v < samples + count; ++v) *v = static_cast<float>(inverse(*v));
}

}  // namespace pyrclean
