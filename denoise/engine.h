// engine.h - denoising one image plane: the channel driver (denoi_BLS_GSM) and the subband loop
// (decomp_reconst_full) around the BLS-GSM estimator of gsm.h. Both follow a Method
// (denoise/method.h); the result does not depend on the thread count.
#ifndef PYRCLEAN_DENOISE_ENGINE_H
#define PYRCLEAN_DENOISE_ENGINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "denoise/gsm.h"
#include "denoise/method.h"
#include "linalg/linalg.h"
#include "plane/plane.h"
#include "pyramid/highpass_split.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

// Phase times in seconds (steady clock) and the estimator's exponential count, added to over
// calls. estimator_exps is 13 * N * P for every band with interior positions, the exponentials a
// product of N Gaussian factors per z would take (the estimator itself takes 13 * P with the
// posterior rules and none with map): N the neighbourhood size with its parent, P the interior
// positions.
struct EngineTiming {
  double image_pyramid = 0.0;   // the filter sets, then buildFullSFpyr2 of the plane (and its split)
  double noise_pyramid = 0.0;   // buildFullSFpyr2 of the noise delta image (and its split)
  double pyramids = 0.0;        // the filter sets and both builds
  double subbands = 0.0;        // the subband loop, from the first band to the join
  double reconstruction = 0.0;  // the merge of the high-pass bands, if split, and reconFullSFpyr2
  double second_stage = 0.0;    // dct_wiener
  double channel_other = 0.0;   // the rest of denoi_BLS_GSM: padding, delta image, margin, crop
  long long estimator_exps = 0;
};

// The noise side of the subband loop, kept from one denoi_BLS_GSM call to the next: the noise
// covariance of every band (gsm_noise_covariance), one entry per noise they were measured for
// (plane size, sigma, a 64-bit hash of the spectrum, the method and the scale count).
// Thread-safe: calls that run at once (the tiles of an image) may share one record.
class NoiseCovariances {
 public:
  // The covariances kept for `key`; empty when there are none.
  std::vector<SmallMatrix> find(const std::vector<double>& key) const;
  // Keeps `bands` for `key`; a key kept already keeps its first covariances (the same floats).
  void add(std::vector<double> key, std::vector<SmallMatrix> bands);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::vector<double>, std::vector<SmallMatrix>>> entries_;
};

// The filter sets of the pyramids (PyramidSetup and, for the oriented high-pass layout, the split
// filters) kept across denoi_BLS_GSM calls, one per plane size, scale and orientation count:
// calls of one size, such as the channels of an image or the tiles of a run, sample them once.
// Thread-safe; the same floats as sampling them anew.
class PyramidFilters {
 public:
  struct Set {
    std::unique_ptr<PyramidSetup> setup;
    std::unique_ptr<HighpassSplitFilters> split;  // null without the oriented high-pass layout
  };
  // The set of that size for a call of at most `threads` threads (0: the OpenMP default); the
  // first call of a size samples it on its threads. Throws as PyramidSetup.
  Set get(int Nsc, int Nor, int rows, int cols, bool split, int threads);

 private:
  std::mutex mutex_;
  std::vector<Set> sets_;
};

// How a call runs; none of it changes the result.
struct EngineOptions {
  int threads = 0;  // at most this many threads at once; 0: the OpenMP runtime's default
  // Called after each band with its index, the bands done so far in this call (1 .. total) and
  // the bands to do; serialised, from any worker thread. Empty: none.
  std::function<void(int band, int done, int total)> on_band;
  EngineTiming* timing = nullptr;  // nullptr: no clock is read and nothing is counted
  // A record kept across denoi_BLS_GSM calls, such as the channels of an image or its tiles: a
  // call whose noise it holds already uses its covariances and builds no noise pyramid; any
  // other call measures them and adds them. The same floats either way.
  NoiseCovariances* noise_cache = nullptr;
  // Filter sets kept across calls (see PyramidFilters); nullptr: the call samples its own.
  PyramidFilters* filters = nullptr;
  // The per-position stage of the estimator; nullptr: gsm_band_positions. Another function with
  // its contract may stand in (the tests run a reference arithmetic through the whole method).
  GsmPositionsFunction positions = nullptr;
};

// Builds the steerable pyramids (Nsc scales, method.orientations) of `plane` and of the noise
// delta image, runs the estimator of gsm.h with the method's neighbourhood, parent and rule on
// every band but the low-pass residual, and reconstructs `plane` from the estimates. With
// method.oriented_highpass both pyramids take the oriented high-pass layout of
// highpass_split.h. The second stage and the margin are the driver's: they are not applied here.
// Pre: plane and noiseDelta of the same size, sides multiples of 2^Nsc; Nsc >= 1.
// Throws: std::invalid_argument for an empty noiseDelta; std::bad_alloc (plane unspecified).
void decomp_reconst_full(Plane& plane, const Method& method, int Nsc, const Plane& noiseDelta,
                         const EngineOptions& options = EngineOptions());

// Denoises `plane` (values on the 0-255 scale) in place with the method on Nsc scales; on return
// it has its entry size. sigma is the noise deviation; noisePowerSpectrum the noise power per
// frequency in DFT order, of any size, or empty for white noise (the same floats as a plane of
// ones of the plane's size, without one to make and hash). The plane is padded and given
// its margin as plane_geometry says, decomposed with decomp_reconst_full, passed through the
// second stage when the method has it (which takes the noise for white), and cut back.
// Pre: a rectangular plane with at least one row, Nsc >= 1.
// Throws: std::bad_alloc (plane unspecified).
void denoi_BLS_GSM(Plane& plane, float sigma, const Plane& noisePowerSpectrum, const Method& method,
                   int Nsc, const EngineOptions& options = EngineOptions());

// Measures the noise covariances denoi_BLS_GSM measures for a rows x cols plane with this noise
// (sigma, noisePowerSpectrum), method and scale count, and adds them to *options.noise_cache, so
// that such calls find them there and build no noise pyramid: the same floats. Nothing when the
// record holds them already. options.threads and options.filters as for a call.
// Pre: as denoi_BLS_GSM; options.noise_cache not null. Throws: std::bad_alloc.
void measure_noise_covariances(std::size_t rows, std::size_t cols, float sigma,
                               const Plane& noisePowerSpectrum, const Method& method, int Nsc,
                               const EngineOptions& options);

}  // namespace pyrclean

#endif
