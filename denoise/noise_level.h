// noise_level.h - noise whose level follows brightness, as developed photographs carry it, and
// noise that is not white, as compressed files carry it: a noise-level function measured from
// the image, the variance-stabilising transform it defines, and the noise RMS of a plane over
// all its scales.
//
// After a camera's tone curve the noise deviation may fall with brightness (the curve is
// steepest in the shadows) as well as rise (linear raw data); measure_noise_levels fits a
// monotone curve of either direction through the levels of quiet blocks. StabilisingTransform
// takes samples through T(y) = k * integral of dt / sigma(t), where noise has the deviation k
// everywhere, and back through the inverse of the expected transformed value (clipping at the
// file's range included), so that the denoised mean is not biased. noise_by_scale sums the
// noise energy of the Haar scales of a plane: for white noise the finest scale says it all, but
// a JPEG's luminance has lost part of its finest scale and 4:2:0 chroma nearly all of it.
#ifndef PYRCLEAN_DENOISE_NOISE_LEVEL_H
#define PYRCLEAN_DENOISE_NOISE_LEVEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "denoise/noise_model.h"
#include "denoise/transfer_curve.h"
#include "plane/plane.h"

namespace pyrclean {

// The noise deviation against the clean value on the 0-255 scale: knots (x ascending, sigma >
// 0), read by linear interpolation and held constant beyond the ends. No knots: no measurement.
// `linear`, when set, is the model in linear light the curve was made from (physical_noise.h):
// the stabilising transform then takes its inverse's expectation under that model.
struct NoiseLevelFunction {
  std::vector<double> x, sigma;
  std::optional<LinearLightNoise> linear;
  bool empty() const { return x.empty(); }
  // sigma at x. Pre: not empty.
  double at(double value) const;
  // The largest over the smallest sigma of the knots (1 for none).
  double spread() const;
};

// The levels one brightness band of an image gave: the mean brightness, the deviation, the
// blocks measured, and whether the fit kept it.
struct NoiseLevel {
  double mean = 0.0, sigma = 0.0;
  std::size_t blocks = 0;
  bool kept = false;
};

// The measured levels and the monotone curve through the kept ones.
struct NoiseLevelFit {
  std::vector<NoiseLevel> levels;
  NoiseLevelFunction curve;
};

// Measures the noise deviation against brightness on `planes` planes of nx x ny samples on the
// 0-255 scale (each plane on its own, as an RGB file's noise is per sample), from the diagonal
// Haar details at `scale` (1: 2 x 2 blocks of the samples, 2: of their 2 x 2 means, ...), in 16
// bands of equal block counts by the brightness around the block: in each the quietest fifth of
// the blocks (least horizontal and vertical detail around them; none with more than an eighth
// of the samples around it at or beyond 0 or 255) gives median |d| / 0.6745, taken to the
// unclipped noise (a band too clipped for that is left out). A band whose
// deviation one scale coarser is over kTextureRatio times the median of the bands' ratios
// carries texture and is left out; then the weighted monotone (rising or falling, whichever
// fits better) curve through the rest, refitted once without the levels far above it.
// Pre: planes >= 1; nx, ny >= 2^(scale + 1). Throws: std::bad_alloc.
NoiseLevelFit measure_noise_levels(const float* samples, std::size_t nx, std::size_t ny,
                                   std::size_t planes, int scale = 1);

// The noise of one channel over the Haar scales: the deviation white noise would have to give
// each scale's details (scales 1 .. kScales; also from the diagonal details alone, which smooth
// shading and straight edges leave quieter), and the RMS of the noise, its energy summed over
// the scales.
struct ChannelNoiseLevel {
  std::vector<double> by_scale;
  std::vector<double> diagonal;  // the diagonal details' figure alone, scale by scale
  double rms = 0.0;
};

constexpr int kScales = 3;

// The noise of nc planes of nx x ny samples (the first the luminance, the others colour
// differences, or one grey plane) for noise that need not be white. At every scale the blocks
// whose 8 neighbours hold the least luminance detail (horizontal, vertical and diagonal; the
// quietest fifth, none whose neighbourhood touches a sample `excluded` marks: nx * ny flags, or
// empty) give each channel's deviation, median of squares over 0.6745^2 for each of the three
// details, averaged. The block's own details take no part in the choice, so white noise is
// measured unbiased; chroma is chosen by the luminance, whose noise is its own, so that chroma
// texture at edges is left out without choosing quiet chroma noise. The RMS sums the scales'
// shares of the samples' energy (3/4, 3/16, then 1/16 for the third, the coarser ones and the
// low-pass residual, taken as the third's).
// Pre: nc >= 1; nx, ny >= 64. Throws: std::bad_alloc.
std::vector<ChannelNoiseLevel> noise_by_scale(const float* planes, std::size_t nx, std::size_t ny,
                                             std::size_t nc,
                                             const std::vector<unsigned char>& excluded);

// measure_noise_levels and noise_by_scale taken apart, so that the parts of an image cut in
// chunks can be measured apart and the figures made once from the records of all of them: the
// same doubles as on the whole image (the records are put back in the whole image's order, plane
// by plane, row by row, left to right, before the same selections, sorts and medians). A part is
// a rectangle of the image's pixels; a block of a scale belongs to the part its top left pixel
// lies in. The samples a part is measured from are its own and those within 16 pixels of it.
struct PixelRange {
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// A block measure_noise_levels may measure: its diagonal detail, the horizontal and vertical
// energy of its 3 x 3 block neighbourhood, and the mean brightness there.
struct LevelBlock {
  double diagonal = 0.0, activity = 0.0, level = 0.0;
};

// The blocks of a part at scales first .. last, plane by plane: for each plane and scale
// (blocks[plane * (last - first + 1) + scale - first]) the blocks measure_noise_levels takes
// there, with their index in the whole image's raster of blocks of that scale, in that order.
struct LevelBlockRecords {
  int first = 1, last = 1;
  std::size_t planes = 0;
  std::vector<std::vector<std::uint64_t>> index;
  std::vector<std::vector<LevelBlock>> blocks;
};

// The records of the pixels `part` of an image of region.nx x region.ny from the samples of
// `region` (planes of region.width x region.height).
// Pre: 1 <= first <= last <= kScales. Throws: std::invalid_argument unless the part lies in the
// image and the region holds it and the 16 pixels around it in the image; std::bad_alloc.
LevelBlockRecords level_block_records(const float* samples, const SampleRegion& region, std::size_t planes,
                                      const PixelRange& part, int first, int last);

// measure_noise_levels of the whole image from the records of parts that cover it without
// overlap (any order), each holding `scale` and scale + 1.
// Throws: std::invalid_argument for no parts, or parts of other planes or scales.
NoiseLevelFit measure_noise_levels(const std::vector<const LevelBlockRecords*>& parts, int scale);

// The blocks noise_by_scale may measure in a part, scale by scale: every block with all 8
// neighbours in the image, in raster order, with its index in the whole image's raster, its
// neighbours' luminance energy, whether it is a candidate (little excluded around it), and
// each channel's horizontal, vertical and diagonal details (details[(k * channels + c) * 3 ..]).
struct NoiseScaleRecords {
  struct Scale {
    std::vector<std::uint64_t> index;
    std::vector<double> energy;
    std::vector<unsigned char> candidate;
    std::vector<double> details;
  };
  std::size_t channels = 0;
  std::array<Scale, kScales> scales;
};

// The records of the pixels `part` of nc planes (noise_by_scale's) from the samples of
// `region`; `excluded`: region.width * region.height flags, or empty.
// Throws: as level_block_records; std::invalid_argument for a mask of another size.
NoiseScaleRecords noise_scale_records(const float* planes, const SampleRegion& region, std::size_t nc,
                                      const std::vector<unsigned char>& excluded, const PixelRange& part);

// noise_by_scale of the whole image's first nc channels from the records of parts that cover
// it without overlap (any order).
// Throws: std::invalid_argument for no parts or parts of fewer channels.
std::vector<ChannelNoiseLevel> noise_by_scale(const std::vector<const NoiseScaleRecords*>& parts,
                                              std::size_t nc);

// The power spectrum of noise whose Haar scales hold the deviations `by_scale` (scales 1 ..
// kScales, as noise_by_scale gives them): n x n, DFT order, mean 1. A frequency of max-norm
// radius r (cycles per sample) gets the variance of the scale whose octave (1/2^(s+1), 1/2^s]
// it lies in, interpolated in log variance between the octaves' centres and held beyond the
// first and last (the zero frequency takes the last).
// Pre: by_scale holds kScales deviations > 0; n >= 16. Throws: std::bad_alloc.
Plane noise_spectrum(const std::vector<double>& by_scale, std::size_t n = 64);

// The variance-stabilising transform of a noise-level function over [lo, hi].
//   forward(y)  k * integral from lo to y of dt / sigma(t) (y clamped to [lo, hi]), k chosen so
//               that forward(hi) - forward(lo) = hi - lo: the noise then has the deviation k.
//   inverse(d)  the clean value x whose expected transformed value E[forward(clip(x + sigma(x)
//               n, lo, hi))] (n standard normal) is d: the inverse of a denoiser's estimate of
//               that expectation, read from a table; clamped to [lo, hi]. For a curve with
//               `linear` (lo 0, hi 255), the expectation of forward(255 encode(clip(u + s n, 0,
//               255) / 255)) with u = 255 decode(x / 255) and s^2 = a u + b: the model's noise
//               and clip in linear light.
//   deviation() k.
// The array forms take every sample of samples[0 .. count) in place, as the single-value forms
// rounded to float.
// Throws (constructor): std::invalid_argument for an empty curve or lo >= hi.
class StabilisingTransform {
 public:
  StabilisingTransform(const NoiseLevelFunction& curve, double lo = 0.0, double hi = 255.0);
  double forward(double y) const;
  double inverse(double d) const;
  void forward(float* samples, std::size_t count) const;
  void inverse(float* samples, std::size_t count) const;
  double deviation() const { return k_; }

 private:
  // The cell of the expected table's range a value falls in, 0 .. kCells - 1 (monotone in d).
  std::size_t cell_of(double d) const;

  double lo_, hi_, step_, k_ = 1.0;
  std::vector<double> integral_;  // forward at lo + i * step_
  std::vector<double> expected_;  // the expected transformed value of clean lo + i * step_
  // The inverse's search: cells of equal width over expected_'s range; first_[c] is the first
  // entry of expected_ whose cell is c or above, so a value in cell c has its upper bound among
  // entries first_[c] .. first_[c + 1].
  double cell_scale_ = 0.0;
  std::vector<std::uint32_t> first_;
};

}  // namespace pyrclean

#endif
