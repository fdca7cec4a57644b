// noise_check.h - the residual check of an estimated run: after denoising, the residual (input
// minus output) should look like the noise the model predicts, band by band of brightness. Two
// ways it fails, each the mark of a wrong estimate or model choice:
//   texture removed   on the busiest blocks of a band the residual is several times the predicted
//                     variance: texture was taken for noise (the model too high for textured
//                     parts, as dark foliage or a forest in linear light shows it);
//   left untouched    on the quietest blocks the residual is a small part of the predicted
//                     variance: the output stayed near its input although the model says noise
//                     is there. For a level that varies with brightness, in a quarter of the
//                     bands (the rise the model measured is not in the residual: texture read
//                     as noise); for one level, in all but an eighth of them (nothing confirms
//                     it; a band of heavy texture alone may legitimately stay near its input).
// A correct model leaves 0.5-1.3 of the predicted variance on quiet blocks (the denoiser keeps a
// little of the noise) and no more on busy ones (it keeps more there); blocks are ranked quiet
// or busy by the input's own variance, which removed texture raises. The check reads a sparse grid
// of 8 x 8 blocks (at most kCheckBlocks) whose input samples are kept before the run, so that it
// costs a copy of about 4 MB and a pass over those blocks. denoise_checked runs the policy: the
// run, the check, and on failure the plain one-deviation estimate (estimate_noise, gaussian) run
// again and checked; if that fails too, or the first model was the plain one, the input is left
// as it is. A passing run is not touched: its output is the unchecked run's to the byte.
#ifndef PYRCLEAN_DENOISE_NOISE_CHECK_H
#define PYRCLEAN_DENOISE_NOISE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/noise_level.h"
#include "denoise/run.h"

namespace pyrclean {

constexpr std::size_t kCheckBlocks = 16384;
// A band fails when its busy blocks' residual is over kTextureLimit times the predicted variance,
// or its quiet blocks' under kUntouchedLimit times; the check fails when at least an eighth of
// the bands (2 or more) fail the first way, or as the overview says the second way; a band's
// quiet blocks confirm the level from kConfirmLimit on.
constexpr double kTextureLimit = 2.0;
constexpr double kUntouchedLimit = 0.12;
constexpr double kConfirmLimit = 0.5;
// A run whose output keeps over kNearInput of the input's finest detail (the deviation of the
// 2 x 2 blocks' diagonal details) on the quietest fifth of the blocks removed little noise:
// warned of (bench/camera_noise.py's JPEGs of least noise keep 0.09-0.23, an output left as it
// was 1).
constexpr double kNearInput = 0.6;

// The noise variance a run predicts for a sample of clean value x (0-255 scale, per sample of
// the file's planes, averaged over the channels): a camera estimate's channel deviations (through
// the stabilising transform's gain sigma(x) / k when stabilised), or a model's sigma^2 or a x + b.
class NoisePrediction {
 public:
  // Pre: nc is 1 or 3. Throws: std::invalid_argument as StabilisingTransform.
  NoisePrediction(const RunNoise& noise, std::size_t nc);
  double at(double x) const;
  // Whether the run predicts any noise at all (a deviation of 0 denoises nothing).
  bool any() const { return variance_ > 0.0 || slope_ > 0.0; }
  // Whether it is one level for every brightness.
  bool flat() const { return curve_.empty() && slope_ == 0.0; }

 private:
  double variance_ = 0.0, slope_ = 0.0;  // variance_ + slope_ * x (a model), times the curve's gain
  NoiseLevelFunction curve_;             // stabilised: the gain (curve(x) / k)^2
  double k_ = 1.0;
};

// One band of the check: its blocks' mean brightness (of the output), how many blocks, and the
// median ratio of residual to predicted variance on its quietest and busiest fifth (by the
// input's variance in the block).
struct CheckBand {
  double mean = 0.0, quiet = 0.0, busy = 0.0;
  std::size_t blocks = 0;
};

enum class CheckVerdict { passed, texture_removed, left_untouched };

// `fine_kept`: the output's finest detail against the input's on the quietest fifth of the
// blocks (the deviation of their 2 x 2 blocks' diagonal details, medians; 0 with no bands).
struct NoiseCheck {
  CheckVerdict verdict = CheckVerdict::passed;
  std::vector<CheckBand> bands;  // none: too few unclipped blocks or no noise predicted (passed)
  double fine_kept = 0.0;
};

// Whether denoise_checked checks a run of that strength and chroma factor (both 1).
bool residual_checked(double strength, double chroma);

// The bytes the check of a run on nx x ny pixels of nc planes holds at once: its kept blocks and
// their figures, and with `keeps_input` a copy of the input's planes as floats for a second run.
std::uint64_t residual_check_bytes(std::size_t nx, std::size_t ny, std::size_t nc, bool keeps_input);

// The input's samples of the check's blocks, kept before the run.
class ResidualProbe {
 public:
  // Keeps the 8 x 8 blocks at every `stride`th block position in both directions, the stride the
  // smallest that keeps at most kCheckBlocks. Pre: nc >= 1. Throws: std::bad_alloc.
  ResidualProbe(const float* planes, std::size_t nx, std::size_t ny, std::size_t nc);
  // The check of `output` (planes of the same size) against `prediction`. Blocks with more than
  // an eighth of their input samples at or beyond 0 or 255 (clipped noise) take no part; bands
  // (16, fewer for under 128 blocks) of equal block counts by brightness.
  NoiseCheck check(const float* output, const NoisePrediction& prediction) const;

 private:
  std::size_t nx_, ny_, nc_, stride_;
  std::vector<std::size_t> origins_;  // each block's first pixel (y * nx + x)
  std::vector<float> samples_;        // block, plane, row, column
};

// What denoise_checked did. `skipped`: no check (a strength or chroma factor other than 1, which
// changes what the residual holds by the user's choice); `fallback`: the model the plain estimate
// gave and the image was denoised under again; `unchanged`: the output is the input; `warnings`:
// why and what was done (residual_texture or residual_untouched for each failed check, then
// fallback_plain or left_unchanged), and output_near_input when the run kept passed with its
// output keeping over kNearInput of the input's finest detail.
struct CheckedRun {
  bool skipped = false;
  NoiseCheck first;
  std::optional<NoiseCheck> second;
  std::optional<NoiseModel> fallback;
  bool unchanged = false;
  std::vector<NoiseWarning> warnings;
};

// Denoises the planes in place under `noise` (denoise_planes' second form, the same arguments),
// checks the residual and on failure falls back as the overview says; with a strength or chroma
// other than 1 only denoises. `restore` writes the input
// planes into its argument again (nx * ny * colours floats) for a second run; `sample_step` is
// estimate_noise's. Throws: as denoise_planes, estimate_noise and `restore`.
CheckedRun denoise_checked(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                           const RunNoise& noise, double strength, bool clip, const Method& method,
                           const RunPlan& plan, double chroma,
                           const std::function<void(std::size_t, std::size_t)>& progress,
                           const std::function<void(float*)>& restore, double sample_step);

// The check's outcome in words for a report: "" when the run was kept, else the reason and the
// action ("the residual held texture (removed as noise): denoised under the plain ...", ...).
std::string check_fallback_text(const CheckedRun& run);
// "passed", "texture_removed" or "left_untouched".
const char* check_verdict_name(CheckVerdict verdict);

}  // namespace pyrclean

#endif
