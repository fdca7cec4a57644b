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

// The steps of the Monte-Carlo derivatives in units of sigma and the number of probes of the
// block matching.
constexpr double kPyramidStep = 0.01, kNonlocalStep = 0.02;
constexpr int kPyramidProbes = 1, kNonlocalProbes = 2;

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

// The tiles of the image, the input and the two estimators on them.
class FusionTiles {
 public:
  FusionTiles(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
              const TileGrid& grid, float white, const DenoiseSettings& settings,
              const std::array<float, 3>& factors, const ClippedMeanInverse* inverse)
      : samples_(samples), nx_(nx), ny_(ny), nc_(nc), grid_(grid), white_(white),
        factors_(factors), inverse_(inverse), pyramid_(settings) {
    pyramid_.method = tile_method(settings.method, grid);
    pyramid_.filters = &filters_;
    pyramid_.on_band = nullptr;
    pyramid_.timing = nullptr;
    measure_image_noise(grid.x.side, grid.y.side, nc, white, pyramid_, noise_);
    pyramid_.noise_cache = &noise_;
  }
  FusionTiles(const FusionTiles&) = delete;
  FusionTiles& operator=(const FusionTiles&) = delete;

  std::size_t count() const { return grid_.tiles(); }

  TilePlace place(std::size_t t) const {
    TilePlace p;
    p.column = t % grid_.x.count;
    p.row = t / grid_.x.count;
    p.xs = tile_reads(grid_.x, p.column);
    p.ys = tile_reads(grid_.y, p.row);
    p.cx = tile_core(grid_.x, p.column);
    p.cy = tile_core(grid_.y, p.row);
    return p;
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
        const float* row = samples_ + (c * ny_ + y) * nx_;
        float* to = window.data() + (c * sy + j) * sx;
        if (eps == 0.0) {
          for (std::size_t i = 0; i < sx; ++i) to[i] = row[from[i]];
        } else {
          const ProbeRow sign(probe, c, y);
          for (std::size_t i = 0; i < sx; ++i)
            to[i] = static_cast<float>(row[from[i]] + eps * sign(from[i]));
        }
      }
    DenoiseSettings own = pyramid_;
    own.threads = threads;
    denoise_image(window.data(), sx, sy, nc_, white_, own);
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
    TileEstimate out(nc_ * w * h);
    for (std::size_t c = 0; c < nc_; ++c)
      for (std::size_t j = 0; j < h; ++j) {
        const std::size_t y = static_cast<std::size_t>(p.ys.begin) + j;
        const float* row = samples_ + (c * ny_ + y) * nx_;
        float* to = out.data() + (c * h + j) * w;
        if (eps == 0.0) {
          std::memcpy(to, row + p.xs.begin, sizeof(float) * w);
        } else {
          const ProbeRow sign(probe, c, y);
          for (std::size_t i = 0; i < w; ++i) {
            const std::size_t x = static_cast<std::size_t>(p.xs.begin) + i;
            to[i] = static_cast<float>(row[x] + eps * sign(x));
          }
        }
      }
    block_matching_denoise(out.data(), w, h, nc_, white_, threads, factors_);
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

  float input(std::size_t c, std::size_t x, std::size_t y) const {
    return samples_[(c * ny_ + y) * nx_ + x];
  }

 private:
  void undo_bias(TileEstimate& e) const {
    if (inverse_)
      for (float& v : e) v = static_cast<float>(std::clamp((*inverse_)(v), 0.0, 255.0));
  }

  const float* samples_;
  const std::size_t nx_, ny_, nc_;
  const TileGrid grid_;
  const float white_;
  const std::array<float, 3> factors_;
  const ClippedMeanInverse* inverse_;
  DenoiseSettings pyramid_;
  mutable NoiseCovariances noise_;
  mutable PyramidFilters filters_;
};

// The sums of the risk estimate (below), added in a fixed order.
struct RiskSums {
  double dd = 0.0, dx = 0.0;
};

// The tiles whose risk is measured: every tile of a grid of at most kRiskTiles, else kRiskTiles
// tiles spread evenly over the grid in row-major order (the same choice for every run of an
// image of this size).
constexpr std::size_t kRiskTiles = 8;

std::vector<std::size_t> risk_tiles(std::size_t tiles) {
  std::vector<std::size_t> chosen;
  const std::size_t n = std::min(tiles, kRiskTiles);
  for (std::size_t k = 0; k < n; ++k) chosen.push_back((2 * k + 1) * tiles / (2 * n));
  return chosen;
}

// Adds tile estimate `e` of tile p, weighed by the cross-fade along both axes, into `out`, nc
// planes of `rows` rows of nx samples from image row `top` (which must hold the tile's rows).
void add_faded(const TileGrid& grid, const TilePlace& p, const TileEstimate& e, std::size_t nc,
               float* out, std::size_t nx, std::size_t top, std::size_t rows) {
  const std::size_t w = p.width(), h = p.height();
  std::vector<float> wx(w);
  for (std::size_t i = 0; i < w; ++i)
    wx[i] = tile_weight(grid.x, p.column, static_cast<std::size_t>(p.xs.begin) + i);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t j = 0; j < h; ++j) {
      const std::size_t y = static_cast<std::size_t>(p.ys.begin) + j;
      const float wy = tile_weight(grid.y, p.row, y);
      const float* in = e.data() + (c * h + j) * w;
      float* to = out + (c * rows + y - top) * nx + p.xs.begin;
      for (std::size_t i = 0; i < w; ++i) to[i] += wx[i] * wy * in[i];
    }
}

}  // namespace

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

  // Each channel's deviation as denoise_image reads the settings (grey: the first factor; colour:
  // the opponent channels), and the noise covariance of a pixel's samples over sigma^2:
  // covariance[i][j] = sum_c f_c^2 M[c][i] M[c][j], M the opponent transform (the identity when
  // every factor is 1).
  const std::array<float, 3> factors =
      nc == 1 ? std::array<float, 3>{settings.channel_factors[0], 1.0f, 1.0f}
              : std::array<float, 3>{settings.channel_factors[0],
                                     settings.chroma_factor * settings.channel_factors[1],
                                     settings.chroma_factor * settings.channel_factors[2]};
  const bool oneDeviation =
      factors[0] == 1.0f && (nc == 1 || (factors[1] == 1.0f && factors[2] == 1.0f));
  double covariance[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (nc == 1) {
    covariance[0][0] = static_cast<double>(factors[0]) * factors[0];
  } else if (!oneDeviation) {
    const double a = 1.0 / std::sqrt(3.0), b = 1.0 / std::sqrt(2.0), c = 1.0 / std::sqrt(6.0);
    const double opponent[3][3] = {{a, a, a}, {b, 0.0, -b}, {c, -2.0 * c, c}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        covariance[i][j] = 0.0;
        for (int k = 0; k < 3; ++k)
          covariance[i][j] += static_cast<double>(factors[k]) * factors[k] * opponent[k][i] *
                              opponent[k][j];
      }
  }
  std::unique_ptr<ClippedMeanInverse> inverse;
  std::unique_ptr<ClippedMoments> moments;
  float white = sigma;
  if (settings.clip_correction && has_clipped_samples(samples, count)) {
    inverse = std::make_unique<ClippedMeanInverse>(sigma, 0.0, 255.0);
    // The clipped moments are those of one deviation: with several the risk takes the
    // Gaussian ones.
    if (oneDeviation) moments = std::make_unique<ClippedMoments>(sigma);
    white = static_cast<float>(clipped_effective_sigma(samples, nx, ny, nc, *inverse));
  }
  // The whole image is one tile unless the run is tiled.
  const TileGrid grid = tiled ? tile_grid(nx, ny) : tile_grid(nx, ny, std::max(nx, ny), 0);
  const FusionTiles tiles(samples, nx, ny, nc, grid, white, settings, factors, inverse.get());
  const int threads = settings.threads > 0 ? settings.threads : omp_get_max_threads();
  // One tile: each estimate on all threads, one after the other; else a tile per thread.
  const bool whole = grid.tiles() == 1;
  const int each = whole ? threads : 1;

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
  // is small too and two probes are averaged.
  // The sums run over the cores of the risk tiles (every sample of a small image), one weight
  // for the image: on a large image they are a sample of its risk.
  const double s2 = static_cast<double>(sigma) * sigma;
  const auto moments_at = [&](float pyramid) {
    return moments ? moments->at(pyramid) : std::pair<double, double>{0.0, s2};
  };
  const std::vector<std::size_t> chosen = risk_tiles(grid.tiles());
  // A risk tile's runs: both estimates, then the probes.
  constexpr int kRuns = 2 + kPyramidProbes + kNonlocalProbes;
  const int riskTasks = static_cast<int>(chosen.size()) * kRuns;
  std::vector<TileEstimate> pyramids(grid.tiles()), nonlocals(grid.tiles()), probed(riskTasks);
  RiskSums risk;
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
  float w = 1.0f;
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
      const std::size_t t = chosen[static_cast<std::size_t>(k / kRuns)];
      const int run = k % kRuns;
      const TileEstimate& p = pyramids[t];
      const TileEstimate& b = nonlocals[t];
      double sum = 0.0;
      if (run == 1) {
        tiles.for_core(t, [&](std::size_t x, std::size_t y, std::size_t k0, std::size_t plane) {
          for (std::size_t c = 0, i = k0; c < nc; ++c, i += plane) {
            const double d = static_cast<double>(p[i]) - b[i];
            risk.dd += d * d;
            sum += d * (static_cast<double>(b[i]) - tiles.input(c, x, y) +
                        moments_at(p[i]).first);
          }
        });
      } else if (run >= 2) {
        // One probe's derivative along the noise covariance (the clipped variance of each
        // sample, or the channels' deviations), with the sign of the estimator in d:
        // pattern^T covariance (moved - base) / eps, whose mean is the trace of the
        // covariance times the derivative.
        const TileEstimate& moved = probed[k];
        const bool ofPyramid = run < 2 + kPyramidProbes;
        const TileEstimate& base = ofPyramid ? p : b;
        const double scale = ofPyramid ? 1.0 / (kPyramidStep * sigma * kPyramidProbes)
                                      : -1.0 / (kNonlocalStep * sigma * kNonlocalProbes);
        const int probe = run - 2;
        std::size_t rowY = SIZE_MAX;
        std::array<ProbeRow, 3> signs = {ProbeRow(probe, 0, 0), ProbeRow(probe, 1, 0),
                                         ProbeRow(probe, 2, 0)};
        tiles.for_core(t, [&](std::size_t x, std::size_t y, std::size_t k0, std::size_t plane) {
          if (y != rowY) {
            rowY = y;
            for (std::size_t c = 0; c < nc; ++c) signs[c] = ProbeRow(probe, c, y);
          }
          double step[3], deviation[3];
          for (std::size_t c = 0, i = k0; c < nc; ++c, i += plane) {
            step[c] = static_cast<double>(moved[i]) - base[i];
            deviation[c] = std::sqrt(moments_at(p[i]).second);
          }
          for (std::size_t c = 0; c < nc; ++c) {
            double along = 0.0;
            for (std::size_t j = 0; j < nc; ++j)
              along += covariance[c][j] * deviation[j] * step[j];
            sum += signs[c](x) * deviation[c] * along;
          }
        });
        sum *= scale;
        probed[k].clear();
        probed[k].shrink_to_fit();
      }
      risk.dx += sum;
      if (k + 1 == riskTasks)
        w = static_cast<float>(result.weight =
                                   risk.dd > 0.0 ? std::clamp(-risk.dx / risk.dd, 0.0, 1.0)
                                                 : 1.0);
      return;
    }
    const std::size_t t = static_cast<std::size_t>(k - riskTasks);
    const TilePlace p = tiles.place(t);
    TileEstimate& a = pyramids[t];
    TileEstimate& b = nonlocals[t];
    if (keep_estimates) {
      add_faded(grid, p, a, nc, result.pyramid.data(), nx, 0, ny);
      add_faded(grid, p, b, nc, result.nonlocal.data(), nx, 0, ny);
    }
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = w * a[i] + (1.0f - w) * b[i];
    add_faded(grid, p, a, nc, band.data(), nx, bandTop, bandRows);
    a = TileEstimate();
    b = TileEstimate();
    if (p.column + 1 == grid.x.count)
      flush(p.row + 1 == grid.y.count ? ny
                                      : static_cast<std::size_t>(
                                            tile_reads(grid.y, p.row + 1).begin));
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
          pyramids[t] = tiles.pyramid(t, 0, 0.0, each);
          nonlocals[t] = tiles.nonlocal(t, 0, 0.0, each);
          return;
        }
        const std::size_t t = chosen[static_cast<std::size_t>(k / kRuns)];
        const int run = k % kRuns;
        if (run == 0)
          pyramids[t] = tiles.pyramid(t, 0, 0.0, each);
        else if (run == 1)
          nonlocals[t] = tiles.nonlocal(t, 0, 0.0, each);
        else if (run < 2 + kPyramidProbes)
          probed[k] = tiles.pyramid(t, run - 2, kPyramidStep * sigma, each);
        else
          probed[k] = tiles.nonlocal(t, run - 2, kNonlocalStep * sigma, each);
      },
      [&](int k) {
        blend(k);
        if (progress) progress(static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(total));
      });
  return result;
}

}  // namespace pyrclean
