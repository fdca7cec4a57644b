// nonlocal_fusion.cpp - the SURE-weighted blend of the pyramid and block-matching estimates
// (nonlocal_fusion.h).
#include "denoise/nonlocal_fusion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <omp.h>

#include "denoise/block_matching.h"
#include "denoise/noise_model.h"
#include "denoise/tiled_image.h"
#include "plane/tasks.h"

namespace pyrclean {

namespace {

// The steps of the Monte-Carlo derivatives in units of sigma and the numbers of probes (the
// pyramid's moves its input along the block matching's first pattern).
constexpr double kPyramidStep = 0.01, kNonlocalStep = 0.02;
constexpr int kPyramidProbes = 1, kNonlocalProbes = 2;

// The activity classes: kFusionClasses classes of equal size among a tile's core pixels by the
// activity of the pyramid estimate (the mean over a window of 2 kActivityRadius + 1 samples a
// side of its squared differences to the right and lower neighbours, summed over the channels).
// A class's weight is the image's, moved towards the one its own risk estimate gives by
// kWeightSpread / (kWeightSpread + its standard error^2): kWeightSpread is the variance of the
// classes' best weights around the image's, the standard error comes from the Stein term's
// noise and the block matching's two probes' disagreement, summed over blocks of kSpreadBlock
// samples a side.
constexpr std::size_t kActivityRadius = 3;
constexpr double kWeightSpread = 0.04;
constexpr std::size_t kSpreadBlock = 16;

// clipped_mean(x) - x and clipped_deviation(x)^2 for noise of deviation sigma clipped to
// [0, 255], read by linear interpolation from a table of step 1/4 from -6 sigma to 255 + 6 sigma
// (its ends beyond it): per sample of a large image the exact forms cost seconds.
class ClippedMoments {
 public:
  explicit ClippedMoments(double sigma) : start_(-6.0 * sigma) {
    const std::size_t n = static_cast<std::size_t>((255.0 + 12.0 * sigma) / kStep) + 2;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = start_ + k * kStep;
      const double deviation = clipped_deviation(x, sigma, 0.0, 255.0);
      bias_.push_back(clipped_mean(x, sigma, 0.0, 255.0) - x);
      variance_.push_back(deviation * deviation);
    }
  }
  // (bias, variance) at x.
  std::pair<double, double> at(double x) const {
    const double t = std::clamp((x - start_) / kStep, 0.0, static_cast<double>(bias_.size() - 1));
    const std::size_t k = std::min(static_cast<std::size_t>(t), bias_.size() - 2);
    const double f = t - k;
    return {bias_[k] + f * (bias_[k + 1] - bias_[k]),
            variance_[k] + f * (variance_[k + 1] - variance_[k])};
  }

 private:
  static constexpr double kStep = 0.25;
  double start_;
  std::vector<double> bias_, variance_;
};

std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The +-1 pattern of probe `probe` (0: the pyramid's, then the block matching's) at sample
// (x, y) of channel c: a function of the image position, so that every tile that holds the
// sample moves it alike, whatever the grid.
class ProbeRow {
 public:
  ProbeRow(int probe, std::size_t c, std::size_t y)
      : seed_(mix(mix(mix(static_cast<std::uint64_t>(probe)) ^ c) ^ y)) {}
  float operator()(std::size_t x) const { return (mix(seed_ ^ x) >> 63) ? 1.0f : -1.0f; }

 private:
  std::uint64_t seed_;
};

// A tile of the run: its place on the grid, the image samples it reads (rows and columns
// inside the image) and its core.
struct TilePlace {
  std::size_t column = 0, row = 0;
  TileSpan xs, ys, cx, cy;
  std::size_t width() const { return static_cast<std::size_t>(xs.end - xs.begin); }
  std::size_t height() const { return static_cast<std::size_t>(ys.end - ys.begin); }
};

// One estimate of a tile: nc planes over the samples it reads (TilePlace::xs, ys).
using TileEstimate = std::vector<float>;

constexpr std::size_t kRiskTiles = 8;

// The activity of each pixel of a tile estimate (nc planes of w x h; see kActivityRadius); the
// window stops at the estimate's edges.
std::vector<float> activity(const TileEstimate& e, std::size_t w, std::size_t h, std::size_t nc) {
  const std::size_t n = w * h;
  std::vector<float> energy(n, 0.0f), across(n), out(n);
  for (std::size_t c = 0; c < nc; ++c) {
    const float* p = e.data() + c * n;
    for (std::size_t y = 0; y + 1 < h; ++y)
      for (std::size_t x = 0; x + 1 < w; ++x) {
        const float right = p[y * w + x + 1] - p[y * w + x];
        const float down = p[(y + 1) * w + x] - p[y * w + x];
        energy[y * w + x] += right * right + down * down;
      }
  }
  const auto window = [](std::size_t i, std::size_t size) {
    return std::make_pair(i > kActivityRadius ? i - kActivityRadius : 0,
                          std::min(size, i + kActivityRadius + 1));
  };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const auto [x0, x1] = window(x, w);
      float sum = 0.0f;
      for (std::size_t u = x0; u < x1; ++u) sum += energy[y * w + u];
      across[y * w + x] = sum;
    }
  for (std::size_t y = 0; y < h; ++y) {
    const auto [y0, y1] = window(y, h);
    for (std::size_t x = 0; x < w; ++x) {
      const auto [x0, x1] = window(x, w);
      float sum = 0.0f;
      for (std::size_t v = y0; v < y1; ++v) sum += across[v * w + x];
      out[y * w + x] = sum / static_cast<float>((y1 - y0) * (x1 - x0));
    }
  }
  return out;
}

}  // namespace

// The tiles of the image, the input and the two estimators on them.
struct FusionTiles::Impl {
  Impl(const float* samples, const SampleRegion& region, std::size_t nc, const TileGrid& grid,
       const FusionNoise& noise, const DenoiseSettings& settings)
      : samples_(samples), region_(region), nc_(nc), grid_(grid), noise_(noise),
        pyramid_(settings) {
    if (nc != 1 && nc != 3)
      throw std::invalid_argument("FusionTiles: an image of 1 or 3 channels is needed");
    if (region.x + region.width > region.nx || region.y + region.height > region.ny ||
        grid.x.length != region.nx || grid.y.length != region.ny)
      throw std::invalid_argument("FusionTiles: a region of the grid's image is needed");
    // Each channel's deviation as denoise_image reads the settings (grey: the first factor;
    // colour: the opponent channels), and the noise covariance of a pixel's samples over
    // sigma^2: covariance[i][j] = sum_c f_c^2 M[c][i] M[c][j], M the opponent transform (the
    // identity when every factor is 1).
    factors_ = nc == 1 ? std::array<float, 3>{settings.channel_factors[0], 1.0f, 1.0f}
                       : std::array<float, 3>{settings.channel_factors[0],
                                              settings.chroma_factor * settings.channel_factors[1],
                                              settings.chroma_factor * settings.channel_factors[2]};
    const bool oneDeviation =
        factors_[0] == 1.0f && (nc == 1 || (factors_[1] == 1.0f && factors_[2] == 1.0f));
    if (nc == 1) {
      covariance_[0][0] = static_cast<double>(factors_[0]) * factors_[0];
    } else if (!oneDeviation) {
      const double a = 1.0 / std::sqrt(3.0), b = 1.0 / std::sqrt(2.0), c = 1.0 / std::sqrt(6.0);
      const double opponent[3][3] = {{a, a, a}, {b, 0.0, -b}, {c, -2.0 * c, c}};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          covariance_[i][j] = 0.0;
          for (int k = 0; k < 3; ++k)
            covariance_[i][j] += static_cast<double>(factors_[k]) * factors_[k] *
                                 opponent[k][i] * opponent[k][j];
        }
    }
    if (noise.clipped) {
      inverse_ = std::make_unique<ClippedMeanInverse>(noise.sigma, 0.0, 255.0);
      // The clipped moments are those of one deviation: with several the risk takes the
      // Gaussian ones.
      if (oneDeviation) moments_ = std::make_unique<ClippedMoments>(noise.sigma);
    }
    pyramid_.method = tile_method(settings.method, grid);
    pyramid_.filters = &filters_;
    pyramid_.on_band = nullptr;
    pyramid_.timing = nullptr;
    measure_image_noise(grid.x.side, grid.y.side, nc, noise.white, pyramid_, noiseCache_);
    pyramid_.noise_cache = &noiseCache_;
  }

  TilePlace place(std::size_t t) const {
    if (t >= grid_.tiles()) throw std::invalid_argument("FusionTiles: a tile beyond the grid");
    TilePlace p;
    p.column = t % grid_.x.count;
    p.row = t / grid_.x.count;
    p.xs = tile_reads(grid_.x, p.column);
    p.ys = tile_reads(grid_.y, p.row);
    p.cx = tile_core(grid_.x, p.column);
    p.cy = tile_core(grid_.y, p.row);
    if (p.xs.begin < static_cast<std::ptrdiff_t>(region_.x) ||
        p.ys.begin < static_cast<std::ptrdiff_t>(region_.y) ||
        p.xs.end > static_cast<std::ptrdiff_t>(region_.x + region_.width) ||
        p.ys.end > static_cast<std::ptrdiff_t>(region_.y + region_.height))
      throw std::invalid_argument("FusionTiles: a tile reads samples outside the region");
    return p;
  }

  // Row y of channel c of the region, from its first column (region_.x) on.
  const float* row(std::size_t c, std::size_t y) const {
    return samples_ + (c * region_.height + y - region_.y) * region_.width;
  }

  // The pyramid estimate of tile t on its mirrored window (tile_source), as denoise_image_tiled
  // forms it, moved by eps times probe `probe`'s pattern first (eps 0: none); the clipping bias
  // undone; cut to the samples the tile reads.
  TileEstimate pyramid(std::size_t t, int probe, double eps, int threads) const {
    const TilePlace p = place(t);
    const std::size_t sx = grid_.x.side, sy = grid_.y.side;
    std::vector<std::size_t> from(sx);
    for (std::size_t i = 0; i < sx; ++i) from[i] = tile_source(grid_.x, p.column, i);
    std::vector<float> window(nc_ * sx * sy);
    for (std::size_t c = 0; c < nc_; ++c)
      for (std::size_t j = 0; j < sy; ++j) {
        const std::size_t y = tile_source(grid_.y, p.row, j);
        const float* in = row(c, y);
        float* to = window.data() + (c * sy + j) * sx;
        if (eps == 0.0) {
          for (std::size_t i = 0; i < sx; ++i) to[i] = in[from[i] - region_.x];
        } else {
          const ProbeRow sign(probe, c, y);
          for (std::size_t i = 0; i < sx; ++i)
            to[i] = static_cast<float>(in[from[i] - region_.x] + eps * sign(from[i]));
        }
      }
    DenoiseSettings own = pyramid_;
    own.threads = threads;
    denoise_image(window.data(), sx, sy, nc_, noise_.white, own);
    const std::ptrdiff_t x0 = tile_window(grid_.x, p.column).begin;
    const std::ptrdiff_t y0 = tile_window(grid_.y, p.row).begin;
    const std::size_t w = p.width(), h = p.height();
    TileEstimate out(nc_ * w * h);
    for (std::size_t c = 0; c < nc_; ++c)
      for (std::size_t j = 0; j < h; ++j)
        std::memcpy(out.data() + (c * h + j) * w,
                    window.data() + (c * sy + static_cast<std::size_t>(p.ys.begin - y0) + j) * sx +
                        (p.xs.begin - x0),
                    sizeof(float) * w);
    undo_bias(out);
    return out;
  }

  // The block-matching estimate of tile t on the samples it reads (a mirrored extension would
  // hand the grouping mirror copies of the border's own noise), moved and undone as above.
  TileEstimate nonlocal(std::size_t t, int probe, double eps, int threads) const {
    const TilePlace p = place(t);
    const std::size_t w = p.width(), h = p.height();
    const std::size_t x0 = static_cast<std::size_t>(p.xs.begin);
    TileEstimate out(nc_ * w * h);
    for (std::size_t c = 0; c < nc_; ++c)
      for (std::size_t j = 0; j < h; ++j) {
        const std::size_t y = static_cast<std::size_t>(p.ys.begin) + j;
        const float* in = row(c, y) + (x0 - region_.x);
        float* to = out.data() + (c * h + j) * w;
        if (eps == 0.0) {
          std::memcpy(to, in, sizeof(float) * w);
        } else {
          const ProbeRow sign(probe, c, y);
          for (std::size_t i = 0; i < w; ++i)
            to[i] = static_cast<float>(in[i] + eps * sign(x0 + i));
        }
      }
    block_matching_denoise(out.data(), w, h, nc_, noise_.white, threads, factors_);
    undo_bias(out);
    return out;
  }

  // Calls f(x, y, k, plane) for every pixel of tile t's core, row by row: k the index of its
  // first channel's sample in the tile's estimates, plane the distance between channels.
  template <class F>
  void for_core(std::size_t t, const F& f) const {
    const TilePlace p = place(t);
    const std::size_t w = p.width(), h = p.height();
    for (std::ptrdiff_t y = p.cy.begin; y < p.cy.end; ++y)
      for (std::ptrdiff_t x = p.cx.begin; x < p.cx.end; ++x)
        f(static_cast<std::size_t>(x), static_cast<std::size_t>(y),
          static_cast<std::size_t>(y - p.ys.begin) * w + static_cast<std::size_t>(x - p.xs.begin),
          w * h);
  }

  // The activity class of each pixel of tile t (over the samples it reads) from its pyramid
  // estimate: the classes' edges are the activity's quantiles over the tile's core.
  std::vector<std::uint8_t> classes(std::size_t t, const TileEstimate& pyramid) const {
    const TilePlace p = place(t);
    const std::vector<float> active = activity(pyramid, p.width(), p.height(), nc_);
    std::vector<float> core;
    for_core(t, [&](std::size_t, std::size_t, std::size_t k0, std::size_t) {
      core.push_back(active[k0]);
    });
    std::array<float, kFusionClasses - 1> edges{};
    for (std::size_t k = 1; k < kFusionClasses; ++k) {
      const auto nth = core.begin() + static_cast<std::ptrdiff_t>(core.size() * k / kFusionClasses);
      std::nth_element(core.begin(), nth, core.end());
      edges[k - 1] = *nth;
    }
    std::vector<std::uint8_t> out(active.size());
    for (std::size_t i = 0; i < active.size(); ++i)
      out[i] = static_cast<std::uint8_t>(
          std::upper_bound(edges.begin(), edges.end(), active[i]) - edges.begin());
    return out;
  }

  float input(std::size_t c, std::size_t x, std::size_t y) const {
    return row(c, y)[x - region_.x];
  }

  // clipped_mean(x) - x and clipped_deviation(x)^2 at the pyramid estimate x under the clipped
  // noise, or (0, sigma^2).
  std::pair<double, double> moments_at(float pyramid) const {
    const double s2 = static_cast<double>(noise_.sigma) * noise_.sigma;
    return moments_ ? moments_->at(pyramid) : std::pair<double, double>{0.0, s2};
  }

  void undo_bias(TileEstimate& e) const {
    if (inverse_)
      for (float& v : e) v = static_cast<float>(std::clamp((*inverse_)(v), 0.0, 255.0));
  }

  const float* samples_;
  const SampleRegion region_;
  const std::size_t nc_;
  const TileGrid grid_;
  const FusionNoise noise_;
  std::array<float, 3> factors_{};
  double covariance_[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::unique_ptr<ClippedMeanInverse> inverse_;
  std::unique_ptr<ClippedMoments> moments_;
  DenoiseSettings pyramid_;
  mutable NoiseCovariances noiseCache_;
  mutable PyramidFilters filters_;
};

FusionTiles::FusionTiles(const float* samples, const SampleRegion& region, std::size_t nc,
                         const TileGrid& grid, const FusionNoise& noise,
                         const DenoiseSettings& settings)
    : impl_(std::make_unique<Impl>(samples, region, nc, grid, noise, settings)) {}

FusionTiles::~FusionTiles() = default;

std::vector<float> FusionTiles::estimate(std::size_t t, int run, int threads) const {
  const float sigma = impl_->noise_.sigma;
  if (run == 0) return impl_->pyramid(t, 0, 0.0, threads);
  if (run == 1) return impl_->nonlocal(t, 0, 0.0, threads);
  if (run < 2 + kPyramidProbes) return impl_->pyramid(t, run - 2, kPyramidStep * sigma, threads);
  if (run < kFusionRiskRuns)
    return impl_->nonlocal(t, run - 2 - kPyramidProbes, kNonlocalStep * sigma, threads);
  throw std::invalid_argument("FusionTiles: a run beyond the risk's");
}

// The blend's risk is sum (w d + x_nl - x)^2, d = pyramid - nonlocal, x the clean image; its
// minimum is at w = -sum d (x_nl - x) / sum d^2, and
//   sum d (x_nl - x) = sum d (x_nl - y) + sum d (y - x).
// For Gaussian noise Stein's lemma gives E d (y - x) = sigma^2 E dd/dy at every sample. Noise
// clipped at 0 and 255 has, at clean value x, the mean m(x) and the deviation s(x) of
// clipped_mean and clipped_deviation: d (y - x) = d (y - m) + d (m - x), whose first term is
// about s^2 dd/dy to first order. x is taken as the pyramid estimate. Plain SURE (the
// deviation sigma everywhere, no mean shift) misjudges the risk on clipped images by tens of
// percent at sigma 50.
// dd/dy is measured by Monte-Carlo probes: each estimator runs again on the input moved by
// eps times a pattern of +-1, and pattern * (moved estimate - estimate) / eps is the
// derivative at each sample along that sample. The pyramid's statistics follow the noise
// level of its input, so a larger step measures a coherent gain (the moved input holds more
// noise) rather than the derivative: its step is small, and one probe is enough for a smooth
// estimate. The block matching's choices (groups, thresholds) jump, which spreads one probe's
// figure; larger steps average over the jumps but grow the same coherent gain, so its step
// is small too and two probes are averaged. The pyramid is moved along the block matching's
// first pattern: part of a probe's error (the other samples' movements seen at a sample) then
// cancels in the difference of the two derivatives, which is all the risk needs.
// The sums run over the cores of the risk tiles (every sample of a small image), per activity
// class: on a large image they are a sample of its risk. A class's spread is the Stein term's
// variance (s^2 d^2) plus the square of the block matching's two probes' difference over each
// block of kSpreadBlock samples a side (the Monte-Carlo terms' spread).
void FusionTiles::add_risk(std::size_t t, int run, const std::vector<float>& pyramid,
                           const std::vector<float>& nonlocal, const std::vector<float>& moved,
                           FusionRiskSums& sums) const {
  const Impl& m = *impl_;
  const std::size_t nc = m.nc_;
  const TileEstimate& p = pyramid;
  const TileEstimate& b = nonlocal;
  if (run < 1) return;
  const std::vector<std::uint8_t> classes = m.classes(t, p);
  const TilePlace place = m.place(t);
  const std::size_t blocksX =
      static_cast<std::size_t>(place.cx.end - place.cx.begin + kSpreadBlock - 1) / kSpreadBlock;
  const std::size_t blocks =
      blocksX *
      (static_cast<std::size_t>(place.cy.end - place.cy.begin + kSpreadBlock - 1) / kSpreadBlock);
  const auto block = [&](std::size_t x, std::size_t y) {
    return (y - static_cast<std::size_t>(place.cy.begin)) / kSpreadBlock * blocksX +
           (x - static_cast<std::size_t>(place.cx.begin)) / kSpreadBlock;
  };
  std::array<double, kFusionClasses> sum = {};
  if (run == 1) {
    sums.gaps.assign(kFusionClasses * blocks, 0.0);
    m.for_core(t, [&](std::size_t x, std::size_t y, std::size_t k0, std::size_t plane) {
      const std::size_t k = classes[k0];
      for (std::size_t c = 0, i = k0; c < nc; ++c, i += plane) {
        const double d = static_cast<double>(p[i]) - b[i];
        const auto [bias, variance] = m.moments_at(p[i]);
        sums.dd[k] += d * d;
        sum[k] += d * (static_cast<double>(b[i]) - m.input(c, x, y) + bias);
        sums.spread[k] += m.covariance_[c][c] * variance * d * d;
      }
    });
  } else {
    // One probe's derivative along the noise covariance (the clipped variance of each sample,
    // or the channels' deviations), with the sign of the estimator in d:
    // pattern^T covariance (moved - base) / eps, whose mean is the trace of the covariance
    // times the derivative.
    const float sigma = m.noise_.sigma;
    const bool ofPyramid = run < 2 + kPyramidProbes;
    const TileEstimate& base = ofPyramid ? p : b;
    const double scale = ofPyramid ? 1.0 / (kPyramidStep * sigma * kPyramidProbes)
                                   : -1.0 / (kNonlocalStep * sigma * kNonlocalProbes);
    const int probe = ofPyramid ? run - 2 : run - 2 - kPyramidProbes;
    const double gapSign = ofPyramid ? 0.0 : probe == 0 ? 1.0 : -1.0;
    if (sums.gaps.size() != kFusionClasses * blocks)
      throw std::invalid_argument("FusionTiles: a probe's risk before the estimates'");
    std::size_t rowY = SIZE_MAX;
    std::array<ProbeRow, 3> signs = {ProbeRow(probe, 0, 0), ProbeRow(probe, 1, 0),
                                     ProbeRow(probe, 2, 0)};
    m.for_core(t, [&](std::size_t x, std::size_t y, std::size_t k0, std::size_t plane) {
      if (y != rowY) {
        rowY = y;
        for (std::size_t c = 0; c < nc; ++c) signs[c] = ProbeRow(probe, c, y);
      }
      double step[3], deviation[3];
      for (std::size_t c = 0, i = k0; c < nc; ++c, i += plane) {
        step[c] = static_cast<double>(moved[i]) - base[i];
        deviation[c] = std::sqrt(m.moments_at(p[i]).second);
      }
      double pixel = 0.0;
      for (std::size_t c = 0; c < nc; ++c) {
        double along = 0.0;
        for (std::size_t j = 0; j < nc; ++j)
          along += m.covariance_[c][j] * deviation[j] * step[j];
        pixel += signs[c](x) * deviation[c] * along;
      }
      const std::size_t k = classes[k0];
      sum[k] += scale * pixel;
      sums.gaps[k * blocks + block(x, y)] += gapSign * scale * pixel;
    });
  }
  for (std::size_t k = 0; k < kFusionClasses; ++k) sums.dx[k] += sum[k];
  if (run + 1 == kFusionRiskRuns) {
    for (std::size_t q = 0; q < sums.gaps.size(); ++q)
      sums.spread[q / blocks] += sums.gaps[q] * sums.gaps[q];
    sums.gaps = std::vector<double>();
  }
}

FusionRiskSums FusionTiles::risk(std::size_t t, int threads,
                                 std::vector<float>* pyramid, std::vector<float>* nonlocal) const {
  // The runs side by side, each on its share of the threads.
  std::array<TileEstimate, kFusionRiskRuns> runs;
  const int workers = std::clamp(threads, 1, kFusionRiskRuns);
  run_tasks(kFusionRiskRuns, workers, [&](int run) {
    runs[static_cast<std::size_t>(run)] = estimate(t, run, std::max(1, threads / workers));
  });
  FusionRiskSums sums;
  for (int run = 1; run < kFusionRiskRuns; ++run)
    add_risk(t, run, runs[0], runs[1], runs[static_cast<std::size_t>(run)], sums);
  if (pyramid) *pyramid = std::move(runs[0]);
  if (nonlocal) *nonlocal = std::move(runs[1]);
  return sums;
}

void FusionTiles::blend(std::size_t t, std::vector<float>& pyramid,
                        const std::vector<float>& nonlocal, const FusionWeights& w) const {
  const std::vector<std::uint8_t> classes = impl_->classes(t, pyramid);
  std::array<float, kFusionClasses> weights{};
  for (std::size_t k = 0; k < kFusionClasses; ++k) weights[k] = static_cast<float>(w.classes[k]);
  for (std::size_t i = 0; i < pyramid.size(); ++i) {
    const float v = weights[classes[i % classes.size()]];
    pyramid[i] = v * pyramid[i] + (1.0f - v) * nonlocal[i];
  }
}

FusionPiece FusionTiles::piece(std::size_t t, std::vector<float> samples) const {
  const TilePlace p = impl_->place(t);
  FusionPiece out;
  out.tile = t;
  out.x = static_cast<std::size_t>(p.xs.begin);
  out.y = static_cast<std::size_t>(p.ys.begin);
  out.width = p.width();
  out.height = p.height();
  out.samples = std::move(samples);
  return out;
}

FusionPiece FusionTiles::blend(std::size_t t, const FusionWeights& w, int threads) const {
  TileEstimate a = estimate(t, 0, threads);
  blend(t, a, estimate(t, 1, threads), w);
  return piece(t, std::move(a));
}

FusionNoise fusion_noise(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                         float sigma, const DenoiseSettings& settings) {
  FusionNoise noise;
  noise.sigma = noise.white = sigma;
  if (settings.clip_correction && has_clipped_samples(samples, nx * ny * nc)) {
    const ClippedMeanInverse inverse(sigma, 0.0, 255.0);
    noise.clipped = true;
    noise.white = static_cast<float>(clipped_effective_sigma(samples, nx, ny, nc, inverse));
  }
  return noise;
}

std::vector<std::size_t> fusion_risk_tiles(const TileGrid& grid) {
  const std::size_t tiles = grid.tiles();
  std::vector<std::size_t> chosen;
  const std::size_t n = std::min(tiles, kRiskTiles);
  for (std::size_t k = 0; k < n; ++k) chosen.push_back((2 * k + 1) * tiles / (2 * n));
  return chosen;
}

FusionWeights fusion_weight(const std::vector<FusionRiskSums>& sums) {
  std::array<double, kFusionClasses> dd = {}, dx = {}, spread = {};
  for (const FusionRiskSums& s : sums)
    for (std::size_t k = 0; k < kFusionClasses; ++k) {
      dd[k] += s.dd[k];
      dx[k] += s.dx[k];
      spread[k] += s.spread[k];
    }
  double ddAll = 0.0, dxAll = 0.0;
  for (std::size_t k = 0; k < kFusionClasses; ++k) {
    ddAll += dd[k];
    dxAll += dx[k];
  }
  FusionWeights out;
  out.weight = ddAll > 0.0 ? std::clamp(-dxAll / ddAll, 0.0, 1.0) : 1.0;
  for (std::size_t k = 0; k < kFusionClasses; ++k) {
    out.classes[k] = out.weight;
    if (dd[k] > 0.0) {
      const double error2 = spread[k] / (dd[k] * dd[k]);
      out.classes[k] = std::clamp(
          out.weight + (-dx[k] / dd[k] - out.weight) * kWeightSpread / (kWeightSpread + error2),
          0.0, 1.0);
    }
  }
  return out;
}

void add_fusion_piece(const TileGrid& grid, const FusionPiece& piece, std::size_t nc, float* out,
                      const SampleRegion& region) {
  const std::size_t column = piece.tile % grid.x.count, row = piece.tile / grid.x.count;
  const std::size_t xa = std::max(piece.x, region.x);
  const std::size_t xb = std::min(piece.x + piece.width, region.x + region.width);
  const std::size_t ya = std::max(piece.y, region.y);
  const std::size_t yb = std::min(piece.y + piece.height, region.y + region.height);
  if (xa >= xb || ya >= yb) return;
  std::vector<float> wx(xb - xa);
  for (std::size_t i = 0; i < wx.size(); ++i) wx[i] = tile_weight(grid.x, column, xa + i);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = ya; y < yb; ++y) {
      const float wy = tile_weight(grid.y, row, y);
      const float* in =
          piece.samples.data() + (c * piece.height + y - piece.y) * piece.width + (xa - piece.x);
      float* to = out + (c * region.height + y - region.y) * region.width + (xa - region.x);
      for (std::size_t i = 0; i < wx.size(); ++i) to[i] += wx[i] * wy * in[i];
    }
}

FusionResult fused_denoise(
    float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
    const DenoiseSettings& settings, bool tiled, bool keep_estimates,
    const std::function<void(std::size_t done, std::size_t steps)>& progress) {
  FusionResult result;
  if (nc != 1 && nc != 3)
    throw std::invalid_argument("fused_denoise: an image of 1 or 3 channels is needed");
  if (nx == 0 || ny == 0) throw std::invalid_argument("fused_denoise: an empty image");
  if (!std::isfinite(sigma) || sigma < 0.0f)
    throw std::invalid_argument("fused_denoise: sigma must be finite and >= 0");
  const std::size_t count = nx * ny * nc;
  if (!samples_in_range(samples, count))
    throw std::invalid_argument(sample_range_refusal("fused_denoise"));
  if (sigma == 0.0f) return result;

  const FusionNoise noise = fusion_noise(samples, nx, ny, nc, sigma, settings);
  // The whole image is one tile unless the run is tiled.
  const TileGrid grid = tiled ? tile_grid(nx, ny) : tile_grid(nx, ny, std::max(nx, ny), 0);
  const SampleRegion image{nx, ny, 0, 0, nx, ny};
  const FusionTiles tiles(samples, image, nc, grid, noise, settings);
  const int threads = settings.threads > 0 ? settings.threads : omp_get_max_threads();
  // One tile: each estimate on all threads, one after the other; else a tile per thread.
  const bool whole = grid.tiles() == 1;
  const int each = whole ? threads : 1;

  const std::vector<std::size_t> chosen = fusion_risk_tiles(grid);
  constexpr int kRuns = kFusionRiskRuns;
  const int riskTasks = static_cast<int>(chosen.size()) * kRuns;
  std::vector<TileEstimate> pyramids(grid.tiles()), nonlocals(grid.tiles()), probed(riskTasks);
  std::vector<FusionRiskSums> risk(chosen.size());
  std::vector<char> held(grid.tiles(), 0);
  for (const std::size_t t : chosen) held[t] = 1;

  // The output: the rows of tiles are added into a band of rows; the rows no later tile reads
  // are written back into the samples (the tiles below read none of them).
  const std::size_t bandRows = std::min(ny, grid.y.side);
  std::vector<float> band(nc * bandRows * nx, 0.0f);
  std::size_t bandTop = 0;
  if (keep_estimates) {
    result.pyramid.assign(count, 0.0f);
    result.nonlocal.assign(count, 0.0f);
  }
  FusionWeights w;
  const auto flush = [&](std::size_t end) {
    for (std::size_t c = 0; c < nc; ++c) {
      float* rows = band.data() + c * bandRows * nx;
      std::memcpy(samples + (c * ny + bandTop) * nx, rows, sizeof(float) * (end - bandTop) * nx);
      std::memmove(rows, rows + (end - bandTop) * nx,
                   sizeof(float) * (bandRows - (end - bandTop)) * nx);
      std::fill(rows + (bandRows - (end - bandTop)) * nx, rows + bandRows * nx, 0.0f);
    }
    bandTop = end;
  };

  // The in-order step of task k: a risk tile's sums, or a tile blended into the band.
  const auto blend = [&](int k) {
    if (k < riskTasks) {
      const std::size_t r = static_cast<std::size_t>(k / kRuns);
      const std::size_t t = chosen[r];
      const int run = k % kRuns;
      if (run >= 1) tiles.add_risk(t, run, pyramids[t], nonlocals[t], probed[k], risk[r]);
      probed[k] = TileEstimate();
      if (k + 1 == riskTasks) {
        w = fusion_weight(risk);
        result.weight = w.weight;
        result.class_weights = w.classes;
      }
      return;
    }
    const std::size_t t = static_cast<std::size_t>(k - riskTasks);
    TileEstimate& a = pyramids[t];
    TileEstimate& b = nonlocals[t];
    if (keep_estimates) {
      add_fusion_piece(grid, tiles.piece(t, a), nc, result.pyramid.data(), image);
      add_fusion_piece(grid, tiles.piece(t, b), nc, result.nonlocal.data(), image);
    }
    tiles.blend(t, a, b, w);
    const FusionPiece piece = tiles.piece(t, std::move(a));
    add_fusion_piece(grid, piece, nc, band.data(), SampleRegion{nx, ny, 0, bandTop, nx, bandRows});
    a = TileEstimate();
    b = TileEstimate();
    const std::size_t column = t % grid.x.count, row = t / grid.x.count;
    if (column + 1 == grid.x.count)
      flush(row + 1 == grid.y.count ? ny
                                    : static_cast<std::size_t>(tile_reads(grid.y, row + 1).begin));
  };

  const int total = riskTasks + static_cast<int>(grid.tiles());
  if (progress) progress(0, static_cast<std::size_t>(total));
  // Task k: a risk tile's run (both estimates, then the probes), or a tile's two estimates; its
  // in-order step blend(k).
  run_tasks(
      total, whole ? 1 : threads,
      [&](int k) {
        if (k >= riskTasks) {
          const std::size_t t = static_cast<std::size_t>(k - riskTasks);
          if (held[t]) return;
          pyramids[t] = tiles.estimate(t, 0, each);
          nonlocals[t] = tiles.estimate(t, 1, each);
          return;
        }
        const std::size_t t = chosen[static_cast<std::size_t>(k / kRuns)];
        const int run = k % kRuns;
        TileEstimate e = tiles.estimate(t, run, each);
        if (run == 0)
          pyramids[t] = std::move(e);
        else if (run == 1)
          nonlocals[t] = std::move(e);
        else
          probed[k] = std::move(e);
      },
      [&](int k) {
        blend(k);
        if (progress) progress(static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(total));
      });
  return result;
}

}  // namespace pyrclean
