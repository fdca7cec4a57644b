#include "denoise/engine.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "denoise/dct_wiener.h"
#include "denoise/gsm.h"
#include "plane/tasks.h"
#include "pyramid/fft.h"
#include "pyramid/highpass_split.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

namespace {

int rows_of(const Plane& m) { return static_cast<int>(m.rows()); }
int cols_of(const Plane& m) { return static_cast<int>(m.cols()); }

// Adds the wall time from construction to stop() (or the end of the scope) to *slot; with a null
// slot no clock is read.
class PhaseTimer {
 public:
  explicit PhaseTimer(double* slot) : slot_(slot) {
    if (slot_) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseTimer() { stop(); }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  void stop() {
    if (!slot_) return;
    *slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    slot_ = nullptr;
  }

 private:
  double* slot_;
  std::chrono::steady_clock::time_point start_;
};

double* phase(const EngineOptions& options, double EngineTiming::*member) {
  return options.timing ? &(options.timing->*member) : nullptr;
}

// The pyramid layout of a call and its parent rule: in the classic layout bands 1 .. (Nsc-1)*Nor
// take band i + Nor at half size; in the oriented high-pass layout oriented_layout_parent says.
struct Layout {
  int Nsc, Nor;
  bool parent, orientedHighpass;
  OrientedParent parent_of(int i) const {
    if (!parent) return {-1, false};
    if (orientedHighpass) return oriented_layout_parent(i, Nsc, Nor);
    if (i >= 1 && i <= (Nsc - 1) * Nor) return {i + Nor, true};
    return {-1, false};
  }
};

// The exponentials the product of Gaussian factors would take on every band the loop denoises
// (those with interior positions): kNumZ * N * P.
long long estimator_exps(const PlaneList& image, const Layout& layout, const int* blockSize) {
  long long total = 0;
  for (int i = 0; i + 1 < static_cast<int>(image.size()); ++i) {
    const long long nv = rows_of(image[i]) - blockSize[0] + 1;
    const long long nh = cols_of(image[i]) - blockSize[1] + 1;
    const long long N = blockSize[0] * blockSize[1] + (layout.parent_of(i).band >= 0 ? 1 : 0);
    if (nv >= 1 && nh >= 1) total += kNumZ * N * nv * nh;
  }
  return total;
}

// Noise scaling of a band: f = sqrt((rows-2)(cols-2)/(rows*cols)), all float.
float noise_factor(int rows, int cols) {
  return sqrtf((static_cast<float>(rows) - 2) * (static_cast<float>(cols) - 2) /
               (static_cast<float>(cols) * static_cast<float>(rows)));
}

// One band of the subband loop: views onto the image pyramid as decomposed (the parent read at
// half resolution as expand() doubles it, so no band is copied), the band's model and its
// per-position results.
struct BandWork {
  PlaneView band, parent;
  int useParent = 0;
  GsmBandModel model;
  // Every entry is written by the band's ranges before it is read, so they start uninitialised.
  std::unique_ptr<float[]> estimates;
  std::unique_ptr<unsigned char[]> selected;
};

BandWork band_work(const PlaneList& image, int i, const Layout& layout) {
  BandWork w;
  w.band = PlaneView{&image[i]};
  const OrientedParent p = layout.parent_of(i);
  if (p.band >= 0) {
    w.useParent = 1;
    w.parent = PlaneView{&image[p.band], p.expand ? 1 : 0};
  }
  return w;
}

// The noise covariance of band i of a noise pyramid: the band and its parent (as band_work
// reads them) scaled by the band's noise factor.
SmallMatrix band_noise_covariance(const PlaneList& noise, int i, const Layout& layout,
                                  const int* blockSize) {
  const float f = noise_factor(rows_of(noise[i]), cols_of(noise[i]));
  const PlaneView band{&noise[i], 0, true, f};
  PlaneView parent;
  const OrientedParent p = layout.parent_of(i);
  if (p.band >= 0) parent = PlaneView{&noise[p.band], p.expand ? 1 : 0, true, f};
  return gsm_noise_covariance(band, parent, blockSize, p.band >= 0 ? 1 : 0);
}

// A range of interior columns of one band: the unit of work of the positions loop.
struct ColumnRange {
  int band, first, end;
};

// Interior positions per range: small enough that the five full-size bands split into many
// ranges and keep every thread busy to the end, large enough that scheduling costs nothing.
constexpr int kPositionsPerRange = 16384;

std::vector<ColumnRange> column_ranges(const std::vector<BandWork>& work) {
  std::vector<ColumnRange> ranges;
  for (int i = 0; i < static_cast<int>(work.size()); ++i) {
    const BlockGeometry& g = work[i].model.g;
    if (!work[i].model.usable) continue;
    const int step = std::max(1, kPositionsPerRange / g.nv);
    for (int c = 0; c < g.nh; c += step) ranges.push_back({i, c, std::min(g.nh, c + step)});
  }
  return ranges;
}

// The subband loop. Every band except the low-pass residual is modelled, then the interior
// positions of all bands are estimated in column ranges (a position's arithmetic does not depend
// on the range it falls in), and every band receives its border gain and its estimates as soon as
// no range reads it any more. A band is never written while it is read. The noise covariances come
// from the noise pyramid, or, when it is empty, from `covariances`; when the pyramid is given
// they are stored in `covariances` (resized to the band count).
void denoise_bands(PlaneList& image, PlaneList& noise, const Layout& layout, int* blockSize,
                   PositionRule rule, const EngineOptions& options,
                   std::vector<SmallMatrix>& covariances) {
  const int bands = static_cast<int>(image.size()) - 1;
  const int threads = options.threads > 0 ? options.threads : omp_get_max_threads();
  const bool measure = !noise.empty();
  if (measure) covariances.assign(bands, SmallMatrix());
  std::vector<BandWork> work(bands);
  run_tasks(bands, threads, [&](int i) {
    BandWork& w = work[i];
    w = band_work(image, i, layout);
    if (measure) covariances[i] = band_noise_covariance(noise, i, layout, blockSize);
    w.model = gsm_band_model(w.band, w.parent, covariances[i], blockSize, w.useParent);
  });
  noise = PlaneList();

  // A band is finished (its border gain and estimates written into it) once its own positions
  // and those of every band that reads it as a parent are done; pending counts those ranges.
  // Children come before their parents in the band order the ranges follow, so a band's
  // estimates are mostly held only while its own ranges run.
  const std::vector<ColumnRange> ranges = column_ranges(work);
  const auto parent_of = [&](int i) {
    const int p = layout.parent_of(i).band;
    return p < bands ? p : -1;
  };
  std::vector<std::atomic<int>> pending(bands);
  for (const ColumnRange& r : ranges) {
    ++pending[r.band];
    if (parent_of(r.band) >= 0) ++pending[parent_of(r.band)];
  }
  int bandsDone = 0;
  std::mutex progress;
  const auto finish = [&](int i) {
    BandWork& w = work[i];
    if (w.model.usable) gsm_band_finish(image[i], w.model, w.estimates.get(), w.selected.get());
    w = BandWork();
    if (options.on_band) {
      const std::lock_guard<std::mutex> lock(progress);
      options.on_band(i, ++bandsDone, bands);
    }
  };
  for (int i = 0; i < bands; ++i)
    if (pending[i] == 0) finish(i);
  // A band's result arrays are allocated by the first of its ranges to start.
  std::vector<std::once_flag> allocated(bands);
  const GsmPositionsFunction positions = options.positions ? options.positions : gsm_band_positions;
  run_tasks(static_cast<int>(ranges.size()), threads, [&](int k) {
    const ColumnRange& r = ranges[k];
    BandWork& w = work[r.band];
    std::call_once(allocated[r.band], [&w] {
      w.estimates.reset(new float[w.model.g.P]);
      w.selected.reset(new unsigned char[w.model.g.P]);
    });
    positions(w.model, w.band, w.parent, r.first, r.end, rule, w.estimates.get(),
              w.selected.get());
    if (--pending[r.band] == 0) finish(r.band);
    if (parent_of(r.band) >= 0 && --pending[parent_of(r.band)] == 0) finish(parent_of(r.band));
  });
}

// The filter set of a call: from options.filters, or sampled for the call alone.
PyramidFilters::Set filters_for(const EngineOptions& options, int Nsc, int Nor, int rows, int cols,
                                bool split) {
  if (options.filters) return options.filters->get(Nsc, Nor, rows, cols, split, options.threads);
  PyramidFilters own;
  return own.get(Nsc, Nor, rows, cols, split, options.threads);
}

// The pyramid of the noise delta image on `setup`, in the oriented high-pass layout when `split`
// is given; the delta image is released once transformed.
PlaneList noise_pyramid(Plane delta, const PyramidSetup& setup, const HighpassSplitFilters* split) {
  PlaneList noise;
  if (split)
    build_oriented_pyramid(delta, noise, setup, *split);
  else
    buildFullSFpyr2(delta, noise, setup);
  return noise;
}

// decomp_reconst_full with the noise side either measured on the pyramid of noiseDelta (and then
// stored in `covariances`) or, when noiseDelta is empty, taken from `covariances`. One filter set
// serves both builds and the reconstruction; with the oriented high-pass layout both pyramids
// are split after their builds (one filter set for the plane size) and the estimates merged back
// to the classic layout before the reconstruction. Each band's noise is scaled by its
// noise_factor; the parents follow Layout.
void decompose_denoise_reconstruct(Plane& plane, const Method& method, int Nsc,
                                   Plane noiseDelta, const EngineOptions& options,
                                   std::vector<SmallMatrix>& covariances) {
  const int Nor = method.orientations;
  int blockSize[2] = {method.block_rows, method.block_cols};
  const int Ny = rows_of(plane);
  const int Nx = cols_of(plane);
  PyramidFilters::Set filters;
  PlaneList image, noise;
  // One filter set of this plane size serves both builds and the reconstruction; its time is
  // counted with the image pyramid. Each build runs its band transforms side by side.
  PhaseTimer pyramidsTimer(phase(options, &EngineTiming::pyramids));
  {
    const PhaseTimer timer(phase(options, &EngineTiming::image_pyramid));
    filters = filters_for(options, Nsc, Nor, Ny, Nx, method.oriented_highpass);
    if (filters.split)
      build_oriented_pyramid(plane, image, *filters.setup, *filters.split);
    else
      buildFullSFpyr2(plane, image, *filters.setup);
  }
  if (!noiseDelta.empty()) {
    const PhaseTimer timer(phase(options, &EngineTiming::noise_pyramid));
    noise = noise_pyramid(std::move(noiseDelta), *filters.setup, filters.split.get());
  } else if (covariances.size() + 1 != image.size()) {
    throw std::invalid_argument("decomp_reconst_full: no noise covariance for every band");
  }
  pyramidsTimer.stop();
  const Layout layout = {Nsc, Nor, method.parent, method.oriented_highpass};
  if (options.timing)
    options.timing->estimator_exps += estimator_exps(image, layout, blockSize);

  {
    const PhaseTimer timer(phase(options, &EngineTiming::subbands));
    denoise_bands(image, noise, layout, blockSize, method.rule, options, covariances);
  }
  const PhaseTimer timer(phase(options, &EngineTiming::reconstruction));
  if (filters.split)
    recon_oriented_pyramid(plane, std::move(image), *filters.setup, *filters.split);
  else
    reconFullSFpyr2(plane, std::move(image), *filters.setup);
}

// FNV-1a over the 32-bit patterns of the samples of a plane, in four streams (sample k goes to
// stream k mod 4, so that the multiplications do not wait for one another; a tiled run hashes
// the noise spectrum for every tile and channel), folded into one at the end.
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t plane_hash(const Plane& m) {
  constexpr std::size_t kStreams = 4;
  std::uint64_t h[kStreams];
  for (std::size_t s = 0; s < kStreams; ++s) h[s] = kFnvOffsetBasis + s;
  std::size_t k = 0;
  const auto take = [&m, &h](std::size_t at, std::size_t stream) {
    std::uint32_t bits;
    std::memcpy(&bits, m.data() + at, sizeof bits);
    h[stream] = (h[stream] ^ bits) * kFnvPrime;
  };
  for (; k + kStreams <= m.size(); k += kStreams)
    for (std::size_t s = 0; s < kStreams; ++s) take(k + s, s);
  for (; k < m.size(); ++k) take(k, k % kStreams);
  std::uint64_t folded = kFnvOffsetBasis;
  for (const std::uint64_t v : h) folded = (folded ^ v) * kFnvPrime;
  return folded;
}

// Everything the noise covariances of a denoi_BLS_GSM call depend on.
std::vector<double> noise_key(std::size_t rows, std::size_t cols, float sigma,
                              const Plane& spectrum, const Method& method, int Nsc) {
  // White noise (an empty spectrum) is told by its size of 0, which no spectrum has.
  const std::uint64_t h = spectrum.empty() ? 0 : plane_hash(spectrum);
  return {static_cast<double>(rows), static_cast<double>(cols),
          static_cast<double>(sigma), static_cast<double>(rows_of(spectrum)),
          static_cast<double>(cols_of(spectrum)),
          static_cast<double>(h >> 32), static_cast<double>(h & 0xffffffffu),
          static_cast<double>(method.block_rows), static_cast<double>(method.block_cols),
          method.parent ? 1.0 : 0.0, method.mirrored_margin ? 1.0 : 0.0, static_cast<double>(Nsc),
          static_cast<double>(method.orientations), method.oriented_highpass ? 1.0 : 0.0};
}

// The noise delta image of denoi_BLS_GSM: the impulse response of the noise with its origin at
// the centre, framed to the padded plane (Nyp x Nxp), then, with `margined`, to the plane with its
// margins of By and Bx, and scaled to an RMS of sigma.
Plane noise_delta_image(const Plane& noiseSpectrum, float sigma, int Nyp, int Nxp, bool margined,
                        int By, int Bx) {
  // Even-sized spectrum: drop the last row / column that an odd size leaves after the shift. A
  // side of 1 (an image one pixel high or wide) has nothing to drop: the spectrum is constant
  // along it, so it is repeated to 2 instead, which describes the same noise.
  Plane spectrum = noiseSpectrum;
  fftshift(spectrum);
  const auto even = [](std::size_t side) { return side == 1 ? 2 : side - side % 2; };
  Plane delta(even(spectrum.rows()), even(spectrum.cols()));
  for (std::size_t i = 0; i < delta.rows(); ++i)
    for (std::size_t j = 0; j < delta.cols(); ++j)
      delta(i, j) = spectrum(std::min(i, spectrum.rows() - 1), std::min(j, spectrum.cols() - 1));
  spectrum = Plane();
  fftshift(delta);

  for (std::size_t k = 0; k < delta.size(); ++k) delta.data()[k] = sqrtf(delta.data()[k]);
  ifft2(delta, delta);
  fftshift(delta);
  resizedelta(delta, Nyp, Nxp);
  if (margined) resizedelta(delta, Nyp + 2 * By, Nxp + 2 * Bx);

  const float s = sqrtf(meansqr(delta));
  for (std::size_t k = 0; k < delta.size(); ++k) delta.data()[k] = (delta.data()[k] / s) * sigma;
  return delta;
}

// The noise delta image of a plane of that geometry, padded and with the method's margin.
// The noise delta image of a rows x cols plane; an empty spectrum is white noise, a spectrum of
// ones of the plane's size.
Plane noise_delta_for(const PlaneGeometry& g, const Plane& spectrum, float sigma,
                      const Method& method, std::size_t rows, std::size_t cols) {
  return noise_delta_image(spectrum.empty() ? Plane(rows, cols, 1.0f) : spectrum, sigma,
                           static_cast<int>(g.padded_rows),
                           static_cast<int>(g.padded_cols), method.mirrored_margin,
                           static_cast<int>(g.margin_rows), static_cast<int>(g.margin_cols));
}

}  // namespace

std::vector<SmallMatrix> NoiseCovariances::find(const std::vector<double>& key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  return {};
}

void NoiseCovariances::add(std::vector<double> key, std::vector<SmallMatrix> bands) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.first == key) return;
  entries_.emplace_back(std::move(key), std::move(bands));
}

void decomp_reconst_full(Plane& plane, const Method& method, int Nsc, const Plane& noiseDelta,
                         const EngineOptions& options) {
  if (noiseDelta.empty()) throw std::invalid_argument("decomp_reconst_full: no noise delta image");
  std::vector<SmallMatrix> covariances;
  decompose_denoise_reconstruct(plane, method, Nsc, noiseDelta, options, covariances);
}

// Steps: pad by mirroring (bottom and right) to multiples of 2^(Nsc+1); the noise delta image
// fftshift(real(ifft2(sqrt(spectrum)))) framed to the padded size; the mirrored margin on the
// plane, the delta framed to match; the delta scaled to an RMS of sigma; decompose, denoise and
// reconstruct; with the second stage, dct_wiener of the noisy plane as decomposed (padding and
// margin included) against the reconstruction as pilot; cut back.
void denoi_BLS_GSM(Plane& plane, float sigma, const Plane& noisePowerSpectrum, const Method& method,
                   int Nsc, const EngineOptions& options) {
  const int Ny = rows_of(plane);
  const int Nx = cols_of(plane);
  PhaseTimer preparation(phase(options, &EngineTiming::channel_other));
  NoiseCovariances* const cache = options.noise_cache;
  std::vector<double> key;
  if (cache)
    key = noise_key(plane.rows(), plane.cols(), sigma, noisePowerSpectrum, method, Nsc);
  std::vector<SmallMatrix> covariances;
  if (cache) covariances = cache->find(key);
  const bool known = !covariances.empty();

  // Pad by mirroring to sides that every scale of the pyramid halves evenly, then add the
  // mirrored margin.
  const PlaneGeometry geometry = plane_geometry(method, Ny, Nx, Nsc);
  const int Nyp = static_cast<int>(geometry.padded_rows);
  const int Nxp = static_cast<int>(geometry.padded_cols);
  if (Nxp != Nx || Nyp != Ny) bound_extension(plane, Nyp - Ny, Nxp - Nx, Extension::bottom_right);
  const int By = static_cast<int>(geometry.margin_rows);
  const int Bx = static_cast<int>(geometry.margin_cols);
  if (method.mirrored_margin) bound_extension(plane, By, Bx, Extension::all_sides);
  // The noise side: known from an earlier call with the same noise, or measured on the pyramid
  // of the noise delta image.
  Plane delta;
  if (!known) delta = noise_delta_for(geometry, noisePowerSpectrum, sigma, method, Ny, Nx);

  // The second stage filters the noisy plane as decomposed, margin included.
  const Plane noisy = method.second_stage ? plane : Plane();
  preparation.stop();
  decompose_denoise_reconstruct(plane, method, Nsc, std::move(delta), options, covariances);
  if (cache && !known) cache->add(std::move(key), std::move(covariances));
  if (method.second_stage) {
    const PhaseTimer timer(phase(options, &EngineTiming::second_stage));
    dct_wiener(noisy, plane, sigma, plane, options.threads);
  }

  // Cut back to the region that held the entry samples, where the plane was padded.
  if (rows_of(plane) == Ny && cols_of(plane) == Nx) return;
  const PhaseTimer cropping(phase(options, &EngineTiming::channel_other));
  Plane cropped(Ny, Nx);
  for (int y = 0; y < Ny; ++y) std::copy_n(plane.row(y + By) + Bx, Nx, cropped.row(y));
  plane = std::move(cropped);
}

void measure_noise_covariances(std::size_t rows, std::size_t cols, float sigma,
                               const Plane& noisePowerSpectrum, const Method& method, int Nsc,
                               const EngineOptions& options) {
  NoiseCovariances& cache = *options.noise_cache;
  std::vector<double> key = noise_key(rows, cols, sigma, noisePowerSpectrum, method, Nsc);
  if (!cache.find(key).empty()) return;
  const PlaneGeometry geometry = plane_geometry(method, rows, cols, Nsc);
  Plane delta = noise_delta_for(geometry, noisePowerSpectrum, sigma, method, rows, cols);
  const PyramidFilters::Set filters = filters_for(options, Nsc, method.orientations, rows_of(delta),
                                                  cols_of(delta), method.oriented_highpass);
  const PlaneList noise = noise_pyramid(std::move(delta), *filters.setup, filters.split.get());
  const Layout layout = {Nsc, method.orientations, method.parent, method.oriented_highpass};
  const int blockSize[2] = {method.block_rows, method.block_cols};
  std::vector<SmallMatrix> covariances(noise.size() - 1);
  run_tasks(static_cast<int>(covariances.size()),
            options.threads > 0 ? options.threads : omp_get_max_threads(),
            [&](int i) { covariances[i] = band_noise_covariance(noise, i, layout, blockSize); });
  cache.add(std::move(key), std::move(covariances));
}

PyramidFilters::Set PyramidFilters::get(int Nsc, int Nor, int rows, int cols, bool split,
                                        int threads) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto same = [&](const Set& s) {
    return s.setup->Nsc == Nsc && s.setup->Nor == Nor && s.setup->rows == rows &&
           s.setup->cols == cols && (s.split != nullptr) == split;
  };
  auto kept = std::find_if(sets_.begin(), sets_.end(), same);
  if (kept == sets_.end()) {
    Set made;
    made.setup = std::make_unique<PyramidSetup>(Nsc, Nor, rows, cols, threads);
    if (split)
      made.split = std::make_unique<HighpassSplitFilters>(
          highpass_split_filters(Nor, rows, cols, threads));
    sets_.push_back(std::move(made));
    kept = sets_.end() - 1;
  }
  Set view;
  view.setup = std::make_unique<PyramidSetup>(*kept->setup, threads);
  if (kept->split) {
    view.split = std::make_unique<HighpassSplitFilters>(*kept->split);
    view.split->threads = threads;
  }
  return view;
}

}  // namespace pyrclean
