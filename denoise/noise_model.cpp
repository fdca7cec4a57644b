#include "denoise/noise_model.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "plane/tasks.h"

namespace pyrclean {

namespace {

constexpr double kSqrtHalf = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
// sqrt(3/2), the constant of the closed-form inverse.
constexpr double kSqrt3Half = 1.22474487139158904910;
// Where D^2/4 + sqrt(3/2)/(4D) - 11/(8D^2) + 5 sqrt(3/2)/(8D^3) has its minimum: below it the
// closed form falls again as D grows and is no longer an inverse.
constexpr double kInverseFloor = 0.8380823155309012;
// Grid of the clipped-mean table: 6 deviations beyond either bound, this many points.
constexpr double kTableReach = 6.0;
constexpr std::size_t kTablePoints = 8193;
// The pilot mean of the clipping correction: a box of (2 kPilotRadius + 1)^2 samples.
constexpr long kPilotRadius = 2;
// Samples a chunk of the clipping sums must have to be shared out over a thread team.
constexpr long kTeamSamples = 1L << 16;
// Rows ClippedSigmaSum takes in at a time, whatever the strips: what it holds besides them.
constexpr std::size_t kSumRows = 128;

// Threads for a loop over `samples` samples: one per kTeamSamples (so that a thread's share is
// worth starting it), at least 1, at most the OpenMP default.
int threads_for(long samples) {
  return static_cast<int>(std::clamp<long>(samples / kTeamSamples, 1, omp_get_max_threads()));
}

// body(k) for k = 0 .. count-1, in blocks of `block` consecutive indices shared out over
// `threads` plain threads (threads that wait sleep; the loops here run between serial steps such
// as a decoder's, on a thread beside busy tile workers).
template <class Body>
void for_blocks(long count, long block, int threads, const Body& body) {
  run_tasks(static_cast<int>((count + block - 1) / block), threads, [&](int b) {
    const long end = std::min(count, (b + 1) * block);
    for (long k = b * block; k < end; ++k) body(k);
  });
}

// The horizontal box sum at x of a row of w samples: its samples from x - radius to x + radius,
// cut at the row's ends, added in ascending order in double. `row` holds the row from sample
// `origin` on.
double box_row_sum(const float* row, long x, long w, long origin = 0) {
  const long x0 = std::max(x - kPilotRadius, 0L), x1 = std::min(x + kPilotRadius, w - 1);
  double sum = 0.0;
  for (long j = x0; j <= x1; ++j) sum += row[j - origin];
  return sum;
}

// The squared deviation at x of the row whose box holds `m` rows of horizontal sums from `top`
// on (`stride` apart, each from sample `origin` on), added in ascending order: the box mean's
// clipped deviation, squared.
double box_square(const double* top, std::size_t stride, long m, long x, long w,
                  const ClippedMeanInverse& inverse, long origin = 0) {
  const long x0 = std::max(x - kPilotRadius, 0L), x1 = std::min(x + kPilotRadius, w - 1);
  double sum = 0.0;
  for (long j = 0; j < m; ++j) sum += top[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(x - origin)];
  const double dev = inverse.deviation_at(sum / static_cast<double>((x1 - x0 + 1) * m));
  return dev * dev;
}

double normal_cdf(double t) { return 0.5 * std::erfc(-t * kSqrtHalf); }
double normal_pdf(double t) { return kInvSqrt2Pi * std::exp(-0.5 * t * t); }

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

NoiseModel gaussian_noise(double sigma) {
  if (!std::isfinite(sigma) || sigma < 0.0)
    throw std::invalid_argument("gaussian noise needs a sigma of 0 or above");
  NoiseModel m;
  m.sigma = sigma;
  return m;
}

NoiseModel poisson_gaussian_noise(double a, double b) {
  if (!(a >= kMinGain && a <= kMaxGain) || !(b >= 0.0 && b <= kMaxFloor))
    throw std::invalid_argument("poisson-gaussian noise needs a in 1e-6 .. 1e6 and b in 0 .. 1e12");
  NoiseModel m;
  m.kind = NoiseKind::poisson_gaussian;
  m.a = a;
  m.b = b;
  return m;
}

double anscombe_forward(double z, double a, double b) {
  const double s2 = b / (a * a);
  return 2.0 * std::sqrt(std::max(z / a + 0.375 + s2, 0.0));
}

// The closed form, with s^2 = b / a^2: a * (D^2/4 + sqrt(3/2)/(4D) - 11/(8D^2)
// + 5 sqrt(3/2)/(8D^3) - 1/8 - s^2), floored at 0; 0 below kInverseFloor.
double anscombe_inverse(double d, double a, double b) {
  if (!(d > kInverseFloor)) return 0.0;
  const double s2 = b / (a * a), r = 1.0 / d;
  const double y = 0.25 * d * d + 0.25 * kSqrt3Half * r - 1.375 * r * r +
                   0.625 * kSqrt3Half * r * r * r - 0.125 - s2;
  return a * std::max(y, 0.0);
}

double clipped_mean(double mu, double sigma, double lo, double hi) {
  const double alpha = (lo - mu) / sigma, beta = (hi - mu) / sigma;
  const double below = normal_cdf(alpha), above = normal_cdf(-beta);
  return lo * below + hi * above + mu * (1.0 - below - above) +
         sigma * (normal_pdf(alpha) - normal_pdf(beta));
}

double clipped_deviation(double mu, double sigma, double lo, double hi) {
  // Moments of the clipped value about mu (better conditioned than about 0): the clipped tails
  // sit at lo - mu and hi - mu, the middle is the truncated normal.
  const double alpha = (lo - mu) / sigma, beta = (hi - mu) / sigma;
  const double below = normal_cdf(alpha), above = normal_cdf(-beta);
  const double pa = normal_pdf(alpha), pb = normal_pdf(beta);
  const double inside = 1.0 - below - above;
  const double m1 = (lo - mu) * below + (hi - mu) * above + sigma * (pa - pb);
  const double m2 = (lo - mu) * (lo - mu) * below + (hi - mu) * (hi - mu) * above +
                    sigma * sigma * (inside + alpha * pa - beta * pb);
  return std::sqrt(std::max(m2 - m1 * m1, 0.0));
}

ClippedMeanInverse::ClippedMeanInverse(double sigma, double lo, double hi)
    : start_(lo - kTableReach * sigma), step_(0.0) {
  if (!finite_positive(sigma) || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
    throw std::invalid_argument("clipped mean table needs sigma above 0 and lo below hi");
  step_ = (hi - lo + 2.0 * kTableReach * sigma) / static_cast<double>(kTablePoints - 1);
  means_.resize(kTablePoints);
  deviations_.resize(kTablePoints);
  for (std::size_t k = 0; k < kTablePoints; ++k) {
    const double mu = start_ + static_cast<double>(k) * step_;
    means_[k] = clipped_mean(mu, sigma, lo, hi);
    deviations_[k] = clipped_deviation(mu, sigma, lo, hi);
  }
  // The means rise from about lo to about hi, so the span is positive.
  bucketScale_ = static_cast<double>(kTablePoints - 1) / (means_.back() - means_.front());
  bucketStart_.resize(kTablePoints);
  for (std::size_t b = 0; b < kTablePoints; ++b) {
    const double edge = means_.front() + static_cast<double>(b) / bucketScale_;
    bucketStart_[b] = static_cast<std::size_t>(
        std::upper_bound(means_.begin(), means_.end(), edge) - means_.begin());
  }
}

double ClippedMeanInverse::position(double y) const {
  if (!(y > means_.front())) return 0.0;
  if (!(y < means_.back())) return static_cast<double>(means_.size() - 1);
  // k = the first entry above y (what upper_bound over the whole table gives), found by a walk
  // from the entry of y's bucket: the walk stops only where means_[k - 1] <= y < means_[k], and
  // in a rising table that k is unique, so a rounded bucket index costs steps, never a
  // different k. Along most of the table a bucket holds about one entry.
  const double bucket = std::min((y - means_.front()) * bucketScale_,
                                 static_cast<double>(kTablePoints - 1));
  std::size_t k = bucketStart_[static_cast<std::size_t>(bucket)];
  while (k > 1 && means_[k - 1] > y) --k;
  while (means_[k] <= y) ++k;
  const double m0 = means_[k - 1], m1 = means_[k];
  return static_cast<double>(k - 1) + (m1 > m0 ? (y - m0) / (m1 - m0) : 0.0);
}

double ClippedMeanInverse::operator()(double y) const { return start_ + position(y) * step_; }

double ClippedMeanInverse::deviation_at(double y) const {
  const double p = position(y);
  const std::size_t k = std::min(static_cast<std::size_t>(p), deviations_.size() - 2);
  const double t = p - static_cast<double>(k);
  return deviations_[k] + t * (deviations_[k + 1] - deviations_[k]);
}

bool has_clipped_samples(const float* samples, std::size_t count) {
  return std::any_of(samples, samples + count, [](float v) { return !(v > 0.0f && v < 255.0f); });
}

double clipped_effective_sigma(const float* samples, std::size_t nx, std::size_t ny,
                               std::size_t planes, const ClippedMeanInverse& inverse) {
  ClippedSigmaSum sum(inverse, nx, ny, planes);
  sum.add_rows(samples, ny);
  return sum.sigma();
}

ClippedSigmaSum::ClippedSigmaSum(const ClippedMeanInverse& inverse, std::size_t nx,
                                 std::size_t ny, std::size_t planes)
    : inverse_(inverse), nx_(nx), ny_(ny), planes_(planes) {}

// Every row's horizontal sums are kept from when it comes until the last row whose box reaches
// it is finished; row y is finished (its squared deviations found) once the rows up to
// y + radius (or the last row) have their sums. Sums in double, the box's samples in ascending
// order, the box cut at the plane's edges; each plane adds its squared deviations row by row,
// left to right, in one running sum, whatever the strips. The rows' horizontal sums and the
// squared deviations of the finished rows are taken side by side over the planes and rows of a
// strip; only the running sums go in order, the planes side by side.
void ClippedSigmaSum::add_rows(const float* strip, std::size_t rows) {
  for (std::size_t first = 0; first < rows; first += kSumRows)
    add_chunk(strip, rows, first, std::min(kSumRows, rows - first));
}

void ClippedSigmaSum::add_chunk(const float* strip, std::size_t stride, std::size_t first,
                                std::size_t rows) {
  const long w = static_cast<long>(nx_), h = static_cast<long>(ny_);
  const long planes = static_cast<long>(planes_.size()), n = static_cast<long>(rows);
  // Rows [p.first, p.filled) of a plane have their sums in p.sums, row p.first at the front.
  std::vector<long> finished(static_cast<std::size_t>(planes));
  for (long c = 0; c < planes; ++c) {
    PlaneSum& p = planes_[static_cast<std::size_t>(c)];
    // Grown once to the largest chunk; every row is written before it is read, so nothing is
    // cleared.
    const std::size_t held = (p.filled - p.first + rows) * nx_;
    if (p.sums.size() < held) p.sums.resize(held);
    const std::size_t filled = p.filled + rows;
    finished[static_cast<std::size_t>(c)] = static_cast<long>(
        filled == ny_ ? ny_ : (filled > static_cast<std::size_t>(kPilotRadius) ? filled - kPilotRadius : 0));
  }
  // A thread per kTeamSamples of the chunk: narrow chunks (a tall thin image) are summed on the
  // calling thread, since starting threads for them would cost more than the sums.
  const int threads = threads_for(planes * n * w);
  for_blocks(planes * n, 4, threads, [&](long k) {
    const long c = k / n, i = k % n;
    PlaneSum& p = planes_[static_cast<std::size_t>(c)];
    const float* row = strip + (static_cast<std::size_t>(c) * stride + first + static_cast<std::size_t>(i)) * nx_;
    double* sums = &p.sums[(p.filled - p.first + static_cast<std::size_t>(i)) * nx_];
    for (long x = 0; x < w; ++x) sums[x] = box_row_sum(row, x, w);
  });
  for (PlaneSum& p : planes_) p.filled += rows;
  // The squared deviations of the rows each plane finishes now.
  long most = 0;
  for (long c = 0; c < planes; ++c) {
    PlaneSum& p = planes_[static_cast<std::size_t>(c)];
    const long count = finished[static_cast<std::size_t>(c)] - static_cast<long>(p.done);
    p.squares.resize(static_cast<std::size_t>(count) * nx_);
    most = std::max(most, count);
  }
  for_blocks(planes * most, 4, threads, [&](long k) {
    const long c = k / most, i = k % most;
    PlaneSum& p = planes_[static_cast<std::size_t>(c)];
    const long y = static_cast<long>(p.done) + i;
    if (y >= finished[static_cast<std::size_t>(c)]) return;
    const long y0 = std::max(y - kPilotRadius, 0L), y1 = std::min(y + kPilotRadius, h - 1);
    const long m = y1 - y0 + 1;
    const double* top = &p.sums[static_cast<std::size_t>(y0 - static_cast<long>(p.first)) * nx_];
    double* squares = &p.squares[static_cast<std::size_t>(i) * nx_];
    for (long x = 0; x < w; ++x) squares[x] = box_square(top, nx_, m, x, w, inverse_);
  });
  for_blocks(planes, 1, std::min(static_cast<int>(planes), threads), [&](long c) {
    PlaneSum& p = planes_[static_cast<std::size_t>(c)];
    // Each block of the row of blocks adds its rows' squares, each row left to right; a
    // finished row of blocks adds its blocks' sums to the plane's, left to right.
    p.blocks.resize((nx_ + kClipSumBlock - 1) / kClipSumBlock);
    const std::size_t end = static_cast<std::size_t>(finished[static_cast<std::size_t>(c)]);
    for (std::size_t y = p.done; y < end; ++y) {
      const double* squares = &p.squares[(y - p.done) * nx_];
      for (std::size_t x = 0; x < nx_; ++x) p.blocks[x / kClipSumBlock] += squares[x];
      if ((y + 1) % kClipSumBlock != 0 && y + 1 != ny_) continue;
      for (double& block : p.blocks) {
        p.sum += block;
        block = 0.0;
      }
    }
    p.done = end;
    // Keep the sums of the rows the next finished rows still reach.
    const std::size_t keep = p.done > static_cast<std::size_t>(kPilotRadius) ? p.done - kPilotRadius : 0;
    std::copy(p.sums.begin() + static_cast<std::ptrdiff_t>((keep - p.first) * nx_),
              p.sums.begin() + static_cast<std::ptrdiff_t>((p.filled - p.first) * nx_), p.sums.begin());
    p.first = keep;
  });
}

double ClippedSigmaSum::sigma() const {
  double total = 0.0;
  for (const PlaneSum& p : planes_) total += p.sum;
  return std::sqrt(total / static_cast<double>(nx_ * ny_ * planes_.size()));
}

std::vector<double> clipped_block_sums(const float* samples, const SampleRegion& region,
                                       const BlockRange& blocks, std::size_t planes,
                                       const ClippedMeanInverse& inverse) {
  const long w = static_cast<long>(region.nx), h = static_cast<long>(region.ny);
  const long B = static_cast<long>(kClipSumBlock);
  const std::size_t bw = blocks.x1 - blocks.x0, bh = blocks.y1 - blocks.y0;
  const long xa = static_cast<long>(blocks.x0) * B, xb = std::min(static_cast<long>(blocks.x1) * B, w);
  const long ya = static_cast<long>(blocks.y0) * B, yb = std::min(static_cast<long>(blocks.y1) * B, h);
  const long rx = static_cast<long>(region.x), ry = static_cast<long>(region.y);
  if (!(blocks.x0 < blocks.x1 && blocks.y0 < blocks.y1 && xa < xb && ya < yb) ||
      std::max(xa - kPilotRadius, 0L) < rx || std::min(xb + kPilotRadius, w) > rx + static_cast<long>(region.width) ||
      std::max(ya - kPilotRadius, 0L) < ry || std::min(yb + kPilotRadius, h) > ry + static_cast<long>(region.height) ||
      region.x + region.width > region.nx || region.y + region.height > region.ny)
    throw std::invalid_argument("clipped_block_sums: the blocks and the samples around them must lie in the region");
  std::vector<double> sums(planes * bh * bw);
  run_tasks(static_cast<int>(planes * bh * bw), omp_get_max_threads(), [&](int k) {
    const std::size_t c = static_cast<std::size_t>(k) / (bh * bw);
    const long x0 = xa + static_cast<long>(static_cast<std::size_t>(k) % bw) * B, x1 = std::min(x0 + B, w);
    const long y0 = ya + static_cast<long>(static_cast<std::size_t>(k) / bw % bh) * B, y1 = std::min(y0 + B, h);
    // The horizontal sums of the rows the block's boxes reach, over the block's columns.
    const long r0 = std::max(y0 - kPilotRadius, 0L), r1 = std::min(y1 + kPilotRadius, h);
    const std::size_t stride = static_cast<std::size_t>(x1 - x0);
    std::vector<double> rows(static_cast<std::size_t>(r1 - r0) * stride);
    for (long y = r0; y < r1; ++y) {
      const float* row = samples + (c * region.height + static_cast<std::size_t>(y - ry)) * region.width;
      for (long x = x0; x < x1; ++x)
        rows[static_cast<std::size_t>(y - r0) * stride + static_cast<std::size_t>(x - x0)] = box_row_sum(row, x, w, rx);
    }
    // Row by row, left to right, as ClippedSigmaSum adds a block.
    double sum = 0.0;
    for (long y = y0; y < y1; ++y) {
      const long top = std::max(y - kPilotRadius, 0L), bottom = std::min(y + kPilotRadius, h - 1);
      const double* first = &rows[static_cast<std::size_t>(top - r0) * stride];
      for (long x = x0; x < x1; ++x) sum += box_square(first, stride, bottom - top + 1, x, w, inverse, x0);
    }
    sums[static_cast<std::size_t>(k)] = sum;
  });
  return sums;
}

void undo_clip_bias(float* samples, std::size_t count, const ClippedMeanInverse& inverse,
                    double lo, double hi) {
  const long n = static_cast<long>(count);
  for_blocks(n, kTeamSamples, threads_for(n), [&](long i) {
    samples[i] = static_cast<float>(std::clamp(inverse(samples[i]), lo, hi));
  });
}

void denoise_under_model(float* samples, std::size_t nx, std::size_t ny, std::size_t planes,
                         const NoiseModel& model, bool clip_correction,
                         const std::function<void(float sigma)>& denoise_at) {
  const std::size_t count = nx * ny * planes;
  if (model.kind == NoiseKind::poisson_gaussian) {
    const double k = 255.0 / anscombe_forward(255.0, model.a, model.b);
    for (std::size_t i = 0; i < count; ++i)
      samples[i] = static_cast<float>(k * anscombe_forward(samples[i], model.a, model.b));
    denoise_at(static_cast<float>(k));
    for (std::size_t i = 0; i < count; ++i)
      samples[i] = static_cast<float>(anscombe_inverse(samples[i] / k, model.a, model.b));
    return;
  }
  const bool clipped =
      clip_correction && model.sigma > 0.0 && has_clipped_samples(samples, count);
  if (!clipped) {
    denoise_at(static_cast<float>(model.sigma));
    return;
  }
  const ClippedMeanInverse inverse(model.sigma, 0.0, 255.0);
  denoise_at(static_cast<float>(clipped_effective_sigma(samples, nx, ny, planes, inverse)));
  undo_clip_bias(samples, count, inverse, 0.0, 255.0);
}

namespace {

// The levels of fit_poisson_gaussian: equal bands of 0-255, the quiet share of each, the
// fewest blocks a level needs, the rejection of a level by the line fit.
constexpr std::size_t kBands = 16;
constexpr double kQuietShare = 0.2;
constexpr std::size_t kLevelBlocks = 40;
constexpr double kRejectErrors = 3.0;
constexpr double kRejectShare = 0.1;
constexpr int kFitRounds = 20;
constexpr int kUnclipRounds = 200;
constexpr double kUnclipShare = 0.25;
constexpr double kPoissonTerms = 400.0;
constexpr int kBisections = 50;
constexpr int kPoissonRounds = 4;
constexpr double kVarianceFloor = 1.0 / 12.0;

struct BlockSample {
  double activity, level, square;
};

// The 2 x 2 Haar details of one plane's blocks and their sums.
struct PlaneBlocks {
  std::size_t bx, by;
  std::vector<double> diagonal, activity, sum;
};

// The 2 x 2 blocks of a bx x by part of a plane whose first sample is at `plane`, rows `stride`
// samples apart.
PlaneBlocks part_blocks(const float* plane, std::size_t stride, std::size_t bx, std::size_t by) {
  PlaneBlocks h;
  h.bx = bx;
  h.by = by;
  const std::size_t n = h.bx * h.by;
  h.diagonal.resize(n);
  h.activity.resize(n);
  h.sum.resize(n);
  for (std::size_t j = 0; j < h.by; ++j)
    for (std::size_t i = 0; i < h.bx; ++i) {
      const float* p = plane + 2 * j * stride + 2 * i;
      const double q00 = p[0], q01 = p[1], q10 = p[stride], q11 = p[stride + 1];
      const double hor = ((q00 + q01) - (q10 + q11)) / 2.0, ver = ((q00 - q01) + (q10 - q11)) / 2.0;
      const std::size_t k = j * h.bx + i;
      h.diagonal[k] = ((q00 - q01) - (q10 - q11)) / 2.0;
      h.activity[k] = hor * hor + ver * ver;
      h.sum[k] = (q00 + q01) + (q10 + q11);
    }
  return h;
}

PlaneBlocks plane_blocks(const float* plane, std::size_t nx, std::size_t ny) {
  return part_blocks(plane, nx, nx / 2, ny / 2);
}

// The band and the figures of interior block (j, i) of `h` (h's own coordinates, at least 2 blocks
// from its edges): its activity, the level of its 5 x 5 neighbourhood and its squared diagonal.
std::pair<std::size_t, BlockSample> interior_record(const PlaneBlocks& h, std::size_t j, std::size_t i) {
  double activity = 0.0, sum = 0.0;
  for (std::size_t y = j - 2; y <= j + 2; ++y)
    for (std::size_t x = i - 2; x <= i + 2; ++x) {
      const std::size_t k = y * h.bx + x;
      sum += h.sum[k];
      const bool inner = y + 1 >= j && y <= j + 1 && x + 1 >= i && x <= i + 1;
      if (inner && (y != j || x != i)) activity += h.activity[k];
    }
  const double level = sum / 100.0;
  const std::size_t band =
      std::min(static_cast<std::size_t>(std::max(level, 0.0) * kBands / 255.0), kBands - 1);
  const double d = h.diagonal[j * h.bx + i];
  return {band, BlockSample{activity, level, d * d}};
}

// Calls take(band, record) for the interior blocks of one plane, by the level of their
// neighbours, in raster order.
template <class Take>
void for_interior_blocks(const PlaneBlocks& h, const Take& take) {
  for (std::size_t j = 2; j + 2 < h.by; ++j)
    for (std::size_t i = 2; i + 2 < h.bx; ++i) {
      const auto [band, record] = interior_record(h, j, i);
      take(band, record);
    }
}

// The interior blocks of every plane sorted into the bands, plane after plane. The bands are
// counted first and sized once, so they take 24 bytes a block and no more (vectors grown by
// doubling took up to three times that while one of them grew).
std::vector<std::vector<BlockSample>> banded_blocks(const float* samples, std::size_t nx,
                                                    std::size_t ny, std::size_t planes) {
  std::vector<std::size_t> counts(kBands, 0);
  for (std::size_t c = 0; c < planes; ++c)
    for_interior_blocks(plane_blocks(samples + c * nx * ny, nx, ny),
                        [&](std::size_t band, const BlockSample&) { ++counts[band]; });
  std::vector<std::vector<BlockSample>> bands(kBands);
  for (std::size_t band = 0; band < kBands; ++band) bands[band].reserve(counts[band]);
  for (std::size_t c = 0; c < planes; ++c)
    for_interior_blocks(plane_blocks(samples + c * nx * ny, nx, ny),
                        [&](std::size_t band, const BlockSample& b) { bands[band].push_back(b); });
  return bands;
}

}  // namespace

// A fixed-point iteration: mu += measured mean - clipped mean, sigma *= measured deviation /
// clipped deviation, until both settle.
bool unclip_gaussian_level(LevelVariance* level) {
  const double mean = level->mean, deviation = std::sqrt(level->variance);
  if (!(deviation > 0.0) || !(mean > 0.0 && mean < 255.0)) return false;
  double mu = mean, sigma = deviation;
  for (int round = 0; round < kUnclipRounds; ++round) {
    const double m = clipped_mean(mu, sigma, 0.0, 255.0);
    const double s = clipped_deviation(mu, sigma, 0.0, 255.0);
    if (!(s > 0.0)) return false;
    const double next_mu = mu + (mean - m), next_sigma = sigma * deviation / s;
    const bool settled = std::fabs(next_mu - mu) < 1e-6 * sigma &&
                         std::fabs(next_sigma - sigma) < 1e-6 * sigma;
    mu = next_mu;
    sigma = next_sigma;
    if (!std::isfinite(mu) || !std::isfinite(sigma)) return false;
    if (settled) {
      const double outside = normal_cdf(-mu / sigma) + normal_cdf((mu - 255.0) / sigma);
      if (outside > kUnclipShare) return false;
      level->mean = mu;
      level->variance = sigma * sigma;
      return true;
    }
  }
  return false;
}

namespace {

struct Line {
  double a, b;
};

double median_of(std::vector<double> v) {
  const std::size_t half = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + half, v.end());
  const double upper = v[half];
  if (v.size() % 2 != 0) return upper;
  return (*std::max_element(v.begin(), v.begin() + half) + upper) / 2.0;
}

Line theil_sen(const std::vector<LevelVariance>& levels) {
  std::vector<double> slopes;
  for (std::size_t i = 0; i < levels.size(); ++i)
    for (std::size_t j = i + 1; j < levels.size(); ++j)
      if (levels[j].mean != levels[i].mean)
        slopes.push_back((levels[j].variance - levels[i].variance) /
                         (levels[j].mean - levels[i].mean));
  const double a = slopes.empty() ? 0.0 : median_of(slopes);
  std::vector<double> offsets;
  for (const LevelVariance& l : levels) offsets.push_back(l.variance - a * l.mean);
  return {a, median_of(offsets)};
}

// The variance the line predicts at x, at least that of the rounding to whole samples (1/12):
// a weight of 1 / predicted^2 must not let one level outweigh all others.
double predicted(const Line& line, double x) {
  return std::max(line.a * x + line.b, kVarianceFloor);
}

// Weighted least squares of the kept levels, weights from the variances `line` predicts, with
// a and b held at 0 or above; the standard error of a in *a_error.
Line weighted_fit(const std::vector<LevelVariance>& levels, const std::vector<bool>& kept,
                  const Line& line, double* a_error) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, t0 = 0.0, t1 = 0.0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (!kept[k]) continue;
    const double p = predicted(line, levels[k].mean);
    const double w = static_cast<double>(levels[k].blocks) / (2.0 * p * p);
    const double x = levels[k].mean, v = levels[k].variance;
    s0 += w;
    s1 += w * x;
    s2 += w * x * x;
    t0 += w * v;
    t1 += w * x * v;
  }
  const double det = s0 * s2 - s1 * s1;
  *a_error = det > 0.0 ? std::sqrt(s0 / det) : 0.0;
  if (!(det > 0.0)) return {0.0, s0 > 0.0 ? t0 / s0 : 0.0};
  Line fit = {(s0 * t1 - s1 * t0) / det, (s2 * t0 - s1 * t1) / det};
  if (fit.b < 0.0) fit = {s2 > 0.0 ? t1 / s2 : 0.0, 0.0};
  if (fit.a < 0.0) fit = {0.0, t0 / s0};
  return fit;
}

// The mean and variance of clip(a P + sqrt(b) n, 0, 255), P Poisson of mean x / a, n standard
// normal: the clipped Gaussian moments of every count, weighted by its probability. For means
// above kPoissonTerms counts the Poisson part is taken as Gaussian.
void clipped_poisson_moments(double x, const Line& line, double* mean, double* variance) {
  const double lambda = std::max(x, 0.0) / line.a, floor = std::max(std::sqrt(line.b), 1e-3);
  if (lambda > kPoissonTerms) {
    const double s = std::sqrt(line.a * x + line.b);
    *mean = clipped_mean(x, s, 0.0, 255.0);
    const double d = clipped_deviation(x, s, 0.0, 255.0);
    *variance = d * d;
    return;
  }
  const double reach = 10.0 * std::sqrt(lambda) + 10.0;
  const int first = static_cast<int>(std::max(lambda - reach, 0.0));
  const int last = static_cast<int>(lambda + reach);
  double m1 = 0.0, m2 = 0.0;
  for (int k = first; k <= last; ++k) {
    const double p = lambda > 0.0 ? std::exp(k * std::log(lambda) - lambda - std::lgamma(k + 1.0))
                                  : (k == 0 ? 1.0 : 0.0);
    const double m = clipped_mean(line.a * k, floor, 0.0, 255.0);
    const double d = clipped_deviation(line.a * k, floor, 0.0, 255.0);
    m1 += p * m;
    m2 += p * (d * d + m * m);
  }
  *mean = m1;
  *variance = std::max(m2 - m1 * m1, 0.0);
}

// Takes a level measured on clipped samples to the unclipped noise under the Poisson-Gaussian
// `line`: the clean value x whose clipped mean is the measured mean (bisection; the clipped mean
// rises with x), and the measured variance scaled by the share the clip leaves of a x + b.
// False when the level is too clipped to tell (its variance under half of the unclipped one).
bool unclip_poisson_level(const Line& line, LevelVariance* level) {
  double lo = 0.0, hi = 2.0 * 255.0, mean = 0.0, variance = 0.0;
  for (int round = 0; round < kBisections; ++round) {
    const double mid = 0.5 * (lo + hi);
    clipped_poisson_moments(mid, line, &mean, &variance);
    (mean < level->mean ? lo : hi) = mid;
  }
  const double x = 0.5 * (lo + hi), full = line.a * x + line.b;
  clipped_poisson_moments(x, line, &mean, &variance);
  if (!(variance > kUnclipShare * full)) return false;
  level->mean = x;
  level->variance *= full / variance;
  return true;
}

// The robust line through the levels: Theil-Sen, then weighted least squares without the
// levels far from the line, until the kept set settles. The count kept and the standard error
// of a in *used and *a_error.
Line robust_line(const std::vector<LevelVariance>& levels, std::size_t* used, double* a_error) {
  std::vector<bool> kept(levels.size(), true);
  Line line = theil_sen(levels);
  line.b = std::max(line.b, 0.0);
  for (int round = 0; round < kFitRounds; ++round) {
    const Line next = weighted_fit(levels, kept, line, a_error);
    std::vector<bool> keep(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
      const LevelVariance& l = levels[k];
      const double p = predicted(next, l.mean);
      const double error = p * std::sqrt(2.0 / static_cast<double>(l.blocks));
      keep[k] = std::fabs(l.variance - p) <= std::max(kRejectErrors * error, kRejectShare * p);
    }
    line = next;
    if (keep == kept || std::count(keep.begin(), keep.end(), true) < 2) break;
    kept = keep;
  }
  *used = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true));
  return line;
}

}  // namespace

// Every 2 x 2 block p q / r s of a plane gives its diagonal detail d = ((p - q) - (r - s)) / 2,
// whose square has the mean of the noise variance at the block for any independent noise, while
// smooth content cancels in it. A block's level is the mean of the 100 samples of the 5 x 5
// blocks around it, its activity the energy of the horizontal and vertical details of its 8
// neighbours; blocks within two of the edge of the block grid are left out. In each of the
// kBands bands of level the kQuietShare of the blocks of least activity (at least kLevelBlocks,
// or the band gives no level) give the variance as the mean of d^2: the choice looks at the
// neighbours' details and at the block's sum, not at d, so it does not bias d. The levels are
// then taken to the unclipped noise (below; a level with more than kUnclipShare of its noise
// beyond 0 or 255 is left out), and the line is robust_line's: weighted least squares (weight
// blocks / (2 variance^2), the inverse variance of a mean of squares of Gaussian values, the
// variance at least kVarianceFloor) from the Theil-Sen line with b held at 0 or above, refitted
// without the levels more than kRejectErrors standard errors (and kRejectShare of the variance)
// away from it, texture that even the quietest blocks of a band carry, until none is dropped.
namespace {

// The fit from the interior blocks of every plane sorted into the bands, plane after plane, each
// in raster order.
VarianceFit fit_bands(std::vector<std::vector<BlockSample>>& bands) {
  std::vector<LevelVariance> measured;
  for (std::size_t band = 0; band < kBands; ++band) {
    std::vector<BlockSample>& blocks = bands[band];
    const std::size_t quiet = static_cast<std::size_t>(kQuietShare * blocks.size());
    if (quiet < kLevelBlocks) continue;
    LevelVariance level;
    std::nth_element(blocks.begin(), blocks.begin() + (quiet - 1), blocks.end(),
                     [](const BlockSample& p, const BlockSample& q) {
                       return p.activity < q.activity;
                     });
    for (std::size_t k = 0; k < quiet; ++k) {
      level.mean += blocks[k].level;
      level.variance += blocks[k].square;
    }
    level.mean /= static_cast<double>(quiet);
    level.variance /= static_cast<double>(quiet);
    level.blocks = quiet;
    measured.push_back(level);
  }

  // First the clip undone as for Gaussian noise, then, while the line rises, under the
  // Poisson-Gaussian line itself (dark levels of few counts are far from Gaussian).
  VarianceFit fit;
  for (LevelVariance level : measured)
    if (unclip_gaussian_level(&level)) fit.levels.push_back(level);
  if (fit.levels.size() == 1) {
    fit.used = 1;
    fit.b = fit.levels[0].variance;
  }
  if (fit.levels.size() < 2) return fit;
  double a_error = 0.0;
  Line line = robust_line(fit.levels, &fit.used, &a_error);
  for (int round = 0; round < kPoissonRounds && line.a > 0.0; ++round) {
    std::vector<LevelVariance> levels;
    for (LevelVariance level : measured)
      if (unclip_poisson_level(line, &level)) levels.push_back(level);
    if (levels.size() < 2) break;
    std::size_t used = 0;
    double error = 0.0;
    const Line next = robust_line(levels, &used, &error);
    fit.levels = levels;
    fit.used = used;
    a_error = error;
    line = next;
  }
  fit.a = line.a;
  fit.b = line.b;
  fit.a_error = fit.used >= 3 ? a_error : 0.0;
  return fit;
}

}  // namespace

VarianceFit fit_poisson_gaussian(const float* samples, std::size_t nx, std::size_t ny,
                                 std::size_t planes) {
  std::vector<std::vector<BlockSample>> bands = banded_blocks(samples, nx, ny, planes);
  return fit_bands(bands);
}

LevelRecords level_records(const float* samples, const SampleRegion& region, std::size_t planes,
                           const BlockRange& blocks) {
  const std::size_t BX = region.nx / 2, BY = region.ny / 2;
  LevelRecords r;
  r.planes = planes;
  r.blocks = blocks;
  // The interior blocks among `blocks`, and the blocks within 2 of them that they read.
  const std::size_t x0 = std::max<std::size_t>(blocks.x0, 2), y0 = std::max<std::size_t>(blocks.y0, 2);
  const std::size_t x1 = std::min(blocks.x1, BX > 2 ? BX - 2 : 0), y1 = std::min(blocks.y1, BY > 2 ? BY - 2 : 0);
  if (x0 >= x1 || y0 >= y1) return r;
  if (2 * (x0 - 2) < region.x || 2 * (y0 - 2) < region.y || 2 * (x1 + 2) > region.x + region.width ||
      2 * (y1 + 2) > region.y + region.height)
    throw std::invalid_argument("level_records: the region must hold the blocks and the 2 blocks around them");
  for (std::size_t c = 0; c < planes; ++c) {
    const float* first = samples + (c * region.height + 2 * (y0 - 2) - region.y) * region.width +
                         (2 * (x0 - 2) - region.x);
    const PlaneBlocks h = part_blocks(first, region.width, x1 - x0 + 4, y1 - y0 + 4);
    for (std::size_t j = 2; j + 2 < h.by; ++j)
      for (std::size_t i = 2; i + 2 < h.bx; ++i) {
        const auto [band, record] = interior_record(h, j, i);
        r.band.push_back(static_cast<unsigned char>(band));
        r.activity.push_back(record.activity);
        r.level.push_back(record.level);
        r.square.push_back(record.square);
      }
  }
  return r;
}

VarianceFit fit_poisson_gaussian(const std::vector<const LevelRecords*>& parts, std::size_t nx,
                                 std::size_t ny) {
  const std::size_t BX = nx / 2, BY = ny / 2;
  std::vector<const LevelRecords*> sorted;
  for (const LevelRecords* p : parts)
    if (!p->band.empty()) sorted.push_back(p);
  std::sort(sorted.begin(), sorted.end(), [](const LevelRecords* a, const LevelRecords* b) {
    return a->blocks.y0 != b->blocks.y0 ? a->blocks.y0 < b->blocks.y0 : a->blocks.x0 < b->blocks.x0;
  });
  const std::size_t planes = sorted.empty() ? 0 : sorted.front()->planes;
  // A part's interior rows and columns, as level_records takes them.
  const auto span = [&](const LevelRecords& p) {
    return std::array<std::size_t, 4>{std::max<std::size_t>(p.blocks.x0, 2), std::min(p.blocks.x1, BX - 2),
                                      std::max<std::size_t>(p.blocks.y0, 2), std::min(p.blocks.y1, BY - 2)};
  };
  std::vector<std::vector<BlockSample>> bands(kBands);
  // Plane after plane, row after row of the whole image, the parts of a row left to right: the
  // order of banded_blocks.
  for (std::size_t c = 0; c < planes; ++c)
    for (std::size_t j = 2; j + 2 < BY; ++j)
      for (const LevelRecords* p : sorted) {
        const auto [x0, x1, y0, y1] = span(*p);
        if (j < y0 || j >= y1) continue;
        const std::size_t w = x1 - x0;
        const std::size_t at = (c * (y1 - y0) + (j - y0)) * w;
        for (std::size_t k = at; k < at + w; ++k)
          bands[p->band[k]].push_back(BlockSample{p->activity[k], p->level[k], p->square[k]});
      }
  return fit_bands(bands);
}

}  // namespace pyrclean
