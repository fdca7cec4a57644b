/*
 * Denoises an image in place and then judges the result by whether the removed residual has the
 * variance the noise estimate predicts. A probe copies sample blocks of the input before the
 * planes are overwritten; afterwards it compares them with the output, groups them by brightness
 * and turns the residual-to-predicted ratios into a verdict. A failed verdict restores the input
 * and, if the estimate came from camera noise, tries once more under a plain gaussian estimate. If
 * that fails too, or there was no camera noise, the input is left as the result. Strengths other
 * than exactly 1 skip the check.
 */
#include "denoise/noise_check.h"

#include <algorithm>
#include <cmath>

#include "denoise/noise_estimate.h"

namespace pyrclean {

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kBands = 16;

// The mean variance over the channels: the luminance's, and the colour differences' sum.
double channel_mean(double luminance, double colour, std::size_t nc) {
  // The divisor is fixed at 3, so any count other than 1 is treated as three channels: 6 and 3 + 3
  // give 4 per channel.
  return nc == 1 ? luminance : (luminance + colour) / 3.0;
}

// Taken by value because nth_element reorders it. The list must not be empty; an even count gives
// the upper of the two middle values, so 1 2 3 4 gives 3.
double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The figures of one block: the output's mean, the input's variance and the ratio of the
// residual's to the predicted variance.
struct BlockFigures {
  double mean = 0.0, activity = 0.0, ratio = 0.0;
  double fine_in = 0.0, fine_out = 0.0;  // the energy of the 2 x 2 blocks' diagonal details
};

// The energy of the diagonal Haar details of the 2 x 2 blocks of an 8 x 8 block (row-major).
double diagonal_energy(const double* block) {
  double sum = 0.0;
  for (std::size_t y = 0; y < kBlock; y += 2)
    for (std::size_t x = 0; x < kBlock; x += 2) {
      const double* p = block + y * kBlock + x;
      // Dividing by 2 makes the detail orthonormal: independent noise of variance v in the four
      // samples gives d variance v as well, while a constant or a plain ramp gives 0.
      const double d = (p[0] - p[1] - p[kBlock] + p[kBlock + 1]) / 2.0;
      sum += d * d;
    }
  return sum;
}

// How many bands failing one way fail the check: `share` of them, at least `least` (fewer when
// there are fewer bands).
bool enough(std::size_t failing, std::size_t bands, std::size_t share, std::size_t least) {
  // The share is rounded up and the minimum capped at the band count. With 16 bands, share 8 and
  // least 2 ask for 2 failures, share 4 asks for 4; a single band asks for 1 even when least is 2.
  return failing >= std::max(std::min(least, bands), (bands + share - 1) / share);
}

}  // namespace

NoisePrediction::NoisePrediction(const RunNoise& noise, std::size_t nc) {
  // Camera noise takes precedence: when it is present, noise.model is not read at all.
  if (noise.camera) {
    const CameraNoise& c = *noise.camera;
    variance_ = channel_mean(c.sigmas[0] * c.sigmas[0], c.sigmas[1] * c.sigmas[1] + c.sigmas[2] * c.sigmas[2], nc);
    if (c.stabilised) {
      curve_ = c.levels.curve;
      // Kept as the divisor of the curve in at(), so that the variance is unscaled where the curve
      // equals it.
      k_ = StabilisingTransform(curve_).deviation();
    }
    return;
  }
  const NoiseModel& m = noise.model;
  if (m.kind == NoiseKind::gaussian) {
    variance_ = m.sigma * m.sigma;
  } else {
    variance_ = m.b;
    slope_ = m.a;
  }
}

double NoisePrediction::at(double x) const {
  // Clamped because a negative constant term can push the line below zero: with -2 and slope 0.5,
  // x = 2 gives 0 rather than -1, and x = 10 gives 3.
  const double v = std::max(0.0, variance_ + slope_ * x);
  if (curve_.empty()) return v;
  // A ratio of deviations, hence squared below: where the curve is twice k_, the predicted
  // variance is four times v.
  const double gain = curve_.at(x) / k_;
  return v * gain * gain;
}

namespace {

// The stride of the kept blocks of an image: the smallest that keeps at most kCheckBlocks.
std::size_t block_stride(std::size_t nx, std::size_t ny) {
  // Whole blocks only; a side under 8 samples gives 0 blocks, and the search then ends at stride
  // 1.
  const std::size_t bx = nx / kBlock, by = ny / kBlock;
  std::size_t stride = 1;
  while (((bx + stride - 1) / stride) * ((by + stride - 1) / stride) > kCheckBlocks) ++stride;
  return stride;
}

}  // namespace

// The comparison is exact, so a strength of 0.999 already turns the check off.
bool residual_checked(double strength, double chroma) { return strength == 1.0 && chroma == 1.0; }

std::uint64_t residual_check_bytes(std::size_t nx, std::size_t ny, std::size_t nc, bool keeps_input) {
  const std::size_t stride = block_stride(nx, ny);
  // The same rounded-up count the constructor's loops reach: 10 blocks at stride 3 keep 0, 3, 6
  // and 9, and (10 + 2) / 3 = 4. Widened before multiplying so the product is formed in 64 bits.
  const std::uint64_t blocks = static_cast<std::uint64_t>((nx / kBlock + stride - 1) / stride) *
                               ((ny / kBlock + stride - 1) / stride);
  // The kept samples and origins, each block's figures twice (the bands, the quietest fifth).
  const std::uint64_t probe = blocks * (nc * kBlock * kBlock * sizeof(float) + sizeof(std::size_t) +
                                        3 * sizeof(BlockFigures));
  return probe + (keeps_input ? static_cast<std::uint64_t>(nx) * ny * nc * sizeof(float) : 0);
}

ResidualProbe::ResidualProbe(const float* planes, std::size_t nx, std::size_t ny, std::size_t nc)
    : nx_(nx), ny_(ny), nc_(nc), stride_(block_stride(nx, ny)) {
  const std::size_t bx = nx / kBlock, by = ny / kBlock;
  // Each origin is an offset within one plane; adding c * nx * ny moves it to channel c. Samples
  // are stored by block, then channel, then row, the order check() reads them in.
  for (std::size_t j = 0; j < by; j += stride_)
    for (std::size_t i = 0; i < bx; i += stride_) origins_.push_back(j * kBlock * nx + i * kBlock);
  samples_.resize(origins_.size() * nc * kBlock * kBlock);
  float* to = samples_.data();
  for (std::size_t origin : origins_)
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t y = 0; y < kBlock; ++y, to += kBlock)
        std::copy_n(planes + c * nx * ny + origin + y * nx, kBlock, to);
}

NoiseCheck ResidualProbe::check(const float* output, const NoisePrediction& prediction) const {
  NoiseCheck result;
  if (!prediction.any()) return result;
  const std::size_t n = kBlock * kBlock, count = n * nc_;
  std::vector<BlockFigures> blocks;
  blocks.reserve(origins_.size());
  std::vector<double> out(count), input(count);
  for (std::size_t b = 0; b < origins_.size(); ++b) {
    const float* in = samples_.data() + b * count;
    // Samples at or beyond 0 and 255 count as clipped, and the negated test counts NaN too.
    // Clipping cuts the noise short, so its variance there would not match the prediction.
    const std::size_t clipped = static_cast<std::size_t>(
        std::count_if(in, in + count, [](float v) { return !(v > 0.0f && v < 255.0f); }));
    // Up to an eighth may be clipped: 8 of 64 samples on one channel still pass, 9 drop the block.
    if (clipped * 8 > count) continue;
    for (std::size_t c = 0; c < nc_; ++c)
      for (std::size_t y = 0; y < kBlock; ++y)
        std::copy_n(output + c * nx_ * ny_ + origins_[b] + y * nx_, kBlock, out.begin() + (c * kBlock + y) * kBlock);
    BlockFigures f;
    std::copy(in, in + count, input.begin());
    for (std::size_t c = 0; c < nc_; ++c) {
      f.fine_in += diagonal_energy(input.data() + c * n);
      f.fine_out += diagonal_energy(out.data() + c * n);
    }
    double residual = 0.0, predicted = 0.0;
    for (std::size_t c = 0; c < nc_; ++c) {
      double sum = 0.0, squares = 0.0;
      for (std::size_t k = c * n; k < (c + 1) * n; ++k) {
        const double v = in[k], r = v - out[k];
        residual += r * r;
        // Predicted at the output's value, the denoised estimate of the level, rather than at the
        // noisy input.
        predicted += prediction.at(out[k]);
        f.mean += out[k];
        sum += v;
        squares += v * v;
      }
      // Sum of squared deviations from each channel's own mean, so colour offsets add nothing. It
      // is not divided by the count, which is the same for all blocks and does not change their
      // order.
      f.activity += squares - sum * sum / static_cast<double>(n);
    }
    f.mean /= static_cast<double>(count);
    // Avoids dividing by zero, and the negated form also drops a NaN prediction.
    if (!(predicted > 0.0)) continue;
    f.ratio = residual / predicted;
    blocks.push_back(f);
  }
  // Too few blocks for even one band of 8: the result goes back with no bands and its initial
  // verdict. Past this point there is at least one band.
  if (blocks.size() < kBands / 2) return result;
  {
    // The finest detail the output kept on the quietest fifth of all blocks.
    std::vector<BlockFigures> quietest = blocks;
    // Sorted on a copy, and stably, so blocks of equal activity keep their order in the image and
    // the result is repeatable.
    std::stable_sort(quietest.begin(), quietest.end(),
                     [](const BlockFigures& a, const BlockFigures& b) { return a.activity < b.activity; });
    quietest.resize(std::max<std::size_t>(1, quietest.size() / 5));
    std::vector<double> in_energy, out_energy;
    for (const BlockFigures& f : quietest) {
      in_energy.push_back(f.fine_in);
      out_energy.push_back(f.fine_out);
    }
    const double in_median = median(in_energy);
    // The root turns an energy ratio into an amplitude ratio: medians of 16 out and 64 in give
    // 0.5. An input median of 0 would divide by zero and is given 1.
    result.fine_kept = in_median > 0.0 ? std::sqrt(median(out_energy) / in_median) : 1.0;
  }
  // Keeps at least 8 blocks in every band: 128 or more blocks make 16 bands, 40 make 5.
  const std::size_t bands = blocks.size() >= 8 * kBands ? kBands : blocks.size() / 8;
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const BlockFigures& a, const BlockFigures& b) { return a.mean < b.mean; });
  std::size_t textured = 0, untouched = 0, confirmed = 0;
  for (std::size_t k = 0; k < bands; ++k) {
    // Multiplying before dividing spreads the remainder and leaves no gaps: 130 blocks in 16 bands
    // give sizes of 8 or 9, and the last band ends exactly at 130.
    const auto first = blocks.begin() + static_cast<std::ptrdiff_t>(k * blocks.size() / bands);
    const auto last = blocks.begin() + static_cast<std::ptrdiff_t>((k + 1) * blocks.size() / bands);
    std::vector<BlockFigures> band(first, last);
    std::stable_sort(band.begin(), band.end(),
                     [](const BlockFigures& a, const BlockFigures& b) { return a.activity < b.activity; });
    // A band of 8 gives one quiet and one busy block, a band of 10 two of each; the two ends never
    // overlap.
    const std::size_t fifth = std::max<std::size_t>(1, band.size() / 5);
    std::vector<double> quiet, busy;
    CheckBand figures;
    figures.blocks = band.size();
    for (std::size_t i = 0; i < band.size(); ++i) {
      figures.mean += band[i].mean / static_cast<double>(band.size());
      if (i < fifth) quiet.push_back(band[i].ratio);
      if (i >= band.size() - fifth) busy.push_back(band[i].ratio);
    }
    figures.quiet = median(quiet);
    figures.busy = median(busy);
    // The busiest blocks reveal lost texture, since detail taken out with the noise raises their
    // residual above the prediction. The quietest hold little but noise, so a low ratio there
    // means noise was left in.
    textured += figures.busy > kTextureLimit;
    untouched += figures.quiet < kUntouchedLimit;
    confirmed += figures.quiet >= kConfirmLimit;
    result.bands.push_back(figures);
  }
  // Removed texture is decided first and wins when both tests fail. A flat prediction needs
  // positive confirmation, 2 of 16 bands; otherwise 4 of 16 untouched bands are needed to fail.
  if (enough(textured, bands, 8, 2))
    result.verdict = CheckVerdict::texture_removed;
  else if (prediction.flat() ? !enough(confirmed, bands, 8, 1) : enough(untouched, bands, 4, 1))
    result.verdict = CheckVerdict::left_untouched;
  return result;
}

namespace {

// Anything but texture_removed maps to the untouched warning, so callers must have ruled out
// passed.
NoiseWarning verdict_warning(CheckVerdict verdict) {
  return verdict == CheckVerdict::texture_removed ? NoiseWarning::residual_texture
                                                  : NoiseWarning::residual_untouched;
}

}  // namespace

CheckedRun denoise_checked(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                           const RunNoise& noise, double strength, bool clip, const Method& method,
                           const RunPlan& plan, double chroma,
                           const std::function<void(std::size_t, std::size_t)>& progress,
                           const std::function<void(float*)>& restore, double sample_step) {
  CheckedRun run;
  if (!residual_checked(strength, chroma)) {
    run.skipped = true;
    denoise_planes(planes, nx, ny, colours, noise, strength, clip, method, plan, chroma, progress);
    return run;
  }
  // Must be built before denoising, which overwrites planes. It keeps its own copy of the input
  // samples, so it can also judge the second run.
  const ResidualProbe probe(planes, nx, ny, colours);
  denoise_planes(planes, nx, ny, colours, noise, strength, clip, method, plan, chroma, progress);
  run.first = probe.check(planes, NoisePrediction(noise, colours));
  if (run.first.verdict == CheckVerdict::passed) {
    if (run.first.fine_kept > kNearInput) run.warnings.push_back(NoiseWarning::output_near_input);
    return run;
  }
  run.warnings.push_back(verdict_warning(run.first.verdict));
  // planes holds the rejected output here; the new estimate and the second run both need the input
  // back.
  restore(planes);
  if (noise.camera) {
    RunNoise plain;
    plain.model = estimate_noise(planes, nx, ny, colours, sample_step, NoiseChoice::gaussian).model;
    denoise_planes(planes, nx, ny, colours, plain, strength, clip, method, plan, chroma, progress);
    run.second = probe.check(planes, NoisePrediction(plain, colours));
    // Recorded even if the second check fails; together with unchanged it tells
    // check_fallback_text that both attempts were made.
    run.fallback = plain.model;
    if (run.second->verdict == CheckVerdict::passed) {
      run.warnings.push_back(NoiseWarning::fallback_plain);
      if (run.second->fine_kept > kNearInput) run.warnings.push_back(NoiseWarning::output_near_input);
      return run;
    }
    run.warnings.push_back(verdict_warning(run.second->verdict));
    restore(planes);
  }
  // Reached with planes already restored, by the first restore without camera noise or by the
  // second after the retry.
  run.unchanged = true;
  run.warnings.push_back(NoiseWarning::left_unchanged);
  return run;
}

const char* check_verdict_name(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::passed: return "passed";
    case CheckVerdict::texture_removed: return "texture_removed";
    case CheckVerdict::left_untouched: return "left_untouched";
  }
  return "passed";
}

std::string check_fallback_text(const CheckedRun& run) {
  // Past this line the first verdict is a failure, because denoise_checked sets either field only
  // after one.
  if (!run.fallback && !run.unchanged) return "";
  std::string text = run.first.verdict == CheckVerdict::texture_removed
                         ? "the residual held texture (removed as noise)"
                         : "the output stayed near the input where the estimate predicted noise";
  if (run.fallback && !run.unchanged) return text + ": denoised under the plain one-deviation estimate";
  // second can be dereferenced because it is set together with fallback.
  if (run.fallback)
    return text + "; under the plain one-deviation estimate " +
           (run.second->verdict == CheckVerdict::texture_removed ? "the residual held texture"
                                                                 : "the output stayed near the input") +
           " as well: the input left unchanged";
  return text + ": the input left unchanged";
}

}  // namespace pyrclean
