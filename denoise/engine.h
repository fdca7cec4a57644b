// engine.h - denoising one image plane: the channel driver and the subband loop around the
// BLS-GSM estimator of gsm.h.
//
// WHAT GOES IN, WHAT COMES OUT
//   denoi_BLS_GSM(plane, sigma, noisePowerSpectrum, blockSize, parent, boundary, Nsc, Nor, options)
//     Denoises `plane` (rows x cols, values on the 0-255 scale) in place; on return it has its entry
//     size. `sigma` is the noise deviation; `noisePowerSpectrum` the noise power per frequency in
//     DFT order (all ones for white noise), of any size: it is trimmed to even sides and its
//     impulse response re-framed to the plane. `blockSize` = {rows, cols} of the neighbourhood
//     (odd), `parent` 1 adds the co-located coefficient of the next coarser band, `boundary`
//     non-zero adds a mirrored margin of (block - 1) * 2^(Nsc-2) samples before decomposing.
//     Steps: pad by mirroring (bottom/right) to multiples of 2^(Nsc+1); noise delta image =
//     fftshift(real(ifft2(sqrt(spectrum)))) re-framed to the padded size; margin on the plane, the
//     delta re-framed to match; delta scaled to an RMS of sigma; decomp_reconst_full; with
//     options.second_stage, dct_wiener (dct_wiener.h) of the noisy plane as decomposed (padding and
//     margin included) against the reconstruction as pilot, with the same sigma and
//     options.threads; cut back. The second stage takes the noise for white.
//   decomp_reconst_full(plane, Nsc, Nor, blockSize, noiseDelta, parent, options)
//     Builds the steerable pyramid (Nsc scales, Nor orientations) of `plane` and of the noise delta
//     image (same size; sides multiples of 2^Nsc), runs the estimator of gsm.h on every band except
//     the low-pass residual, and reconstructs `plane` from the estimates. Band i's noise band is
//     scaled by f = sqrt((rows-2)(cols-2)/(rows*cols)) (float); bands 1 .. (Nsc-1)*Nor take band
//     i+Nor, expanded to their size, as parent when `parent` is 1. The bands are read in place
//     through PlaneViews (no copies; the parent pair at half resolution, the noise pair scaled on
//     the fly, the same floats as the copies would hold).
//     Schedule of the subband loop, three parallel loops (dynamic, one item at a time, in
//     increasing order): the model of every band (its covariances: one sequential pass each);
//     the interior positions of all bands in ranges of whole columns of about 16384 positions,
//     the largest bands first, so the full-size bands keep every thread busy; then every band's
//     border gain and write-back, with the progress output. Parents are read only in the first
//     two loops, so every parent read sees the pyramid as decomposed. The noise pyramid is
//     released after the first loop.
//     With options.oriented_highpass both pyramids are taken to the oriented high-pass layout of
//     highpass_split.h after their builds (the high-pass residual split into Nor oriented bands
//     of full size, one filter set for the plane size), the loop runs on every band of that
//     layout but the low-pass residual with the parents of oriented_layout_parent (expanded only
//     where it says so; the noise factor f as for every band), and the estimates are merged back
//     to the classic layout before the reconstruction.
//
// OPTIONS
//   EngineOptions::mode      estimator selection (ESTIMATOR_MAP, the classic rule, by default)
//   EngineOptions::oriented_highpass  the oriented high-pass layout above (default false: the
//                            classic layout of steerable_pyramid.h, high-pass residual unsplit)
//   EngineOptions::second_stage       the DCT-Wiener stage after the reconstruction (default
//                            false). pyrdenoise's best method sets both with 8 orientations and
//                            ESTIMATOR_BEST; the three switches are independent.
//   EngineOptions::threads   worker threads of the subband loop and of the pyramid builds and
//                            reconstruction (the oriented split takes the OpenMP default);
//                            0 = the OpenMP runtime's default
//   EngineOptions::progress  stream that receives "i " (band index and a blank) as each band
//                            finishes, one locked write each, no line end, no flush; the order
//                            follows completion. nullptr: no progress output.
//   EngineOptions::on_band   called after each band with (context, bands done so far in this
//                            call, bands to do); the calls are serialised but may come from any
//                            worker thread. nullptr: none.
//   EngineOptions::timing    record that receives the wall time of each phase of the call (added
//                            to what it holds, so one record can sum the channels of an image)
//                            and the number of exponentials the estimator's likelihoods take.
//                            nullptr (the default): no clock is read and nothing is counted.
//   EngineOptions::noise_cache  nullptr (the default), or a record kept across denoi_BLS_GSM
//                            calls, such as the channels of one image. The noise pyramid serves
//                            only to measure the noise covariance of every band, which depends
//                            on nothing but the plane size, sigma, the spectrum and the
//                            parameters. A call whose record holds covariances measured for all
//                            of those (the spectrum compared by a 64-bit hash of its samples)
//                            uses them and neither makes the delta image nor builds the noise
//                            pyramid; any other call measures them and leaves them in the
//                            record. The result is the same float for float. decomp_reconst_full
//                            ignores it. A record is used by one call at a time.
//   The result does not depend on the thread count: every position and every covariance is
//   computed with the same arithmetic whatever the split.
//
// OWNERSHIP, FAILURE AND THREADS
//   The caller owns `plane`; everything else is local to the call and released before return.
//   Preconditions (not checked): a rectangular plane with at least one row, Nsc >= 1, Nor >= 1, a
//   non-empty spectrum. A failed allocation throws std::bad_alloc (also when it happens on a
//   worker thread: the first exception of a loop is rethrown on the calling thread after the
//   loop has joined); the plane is then unspecified.
#ifndef PYRCLEAN_DENOISE_ENGINE_H
#define PYRCLEAN_DENOISE_ENGINE_H

#include <cstdio>
#include <vector>

#include "denoise/gsm.h"
#include "plane/plane.h"

// Phase times in seconds (steady clock) and the estimator's exponential count, summed over calls.
// estimator_exps is 13 * N * P for every band with interior positions (13 * P in ESTIMATOR_BEST):
// N = 9 + parent, P the number of interior positions, 13 the z grid.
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
// covariance of every band (gsm_noise_covariance) and what they were measured for.
struct NoiseCovariances {
  std::vector<double> key;
  std::vector<std::vector<float>> bands;
};

struct EngineOptions {
  EstimatorMode mode = ESTIMATOR_MAP;
  bool oriented_highpass = false;
  bool second_stage = false;
  int threads = 0;
  FILE* progress = stdout;
  void (*on_band)(void* context, int done, int total) = nullptr;
  void* context = nullptr;
  EngineTiming* timing = nullptr;
  NoiseCovariances* noise_cache = nullptr;
};

void decomp_reconst_full(Matrix& plane, int Nsc, int Nor, int* blockSize, Matrix noiseDelta,
                         int parent, const EngineOptions& options = EngineOptions());
void denoi_BLS_GSM(Matrix& plane, float sigma, Matrix noisePowerSpectrum, int* blockSize,
                   int parent, int boundary, int Nsc, int Nor,
                   const EngineOptions& options = EngineOptions());

#endif
