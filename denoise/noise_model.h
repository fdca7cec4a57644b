// noise_model.h - what the noise of an image is, and the arithmetic that lets the Gaussian engine
// treat noise that is clipped at the sample range or grows with brightness.
//
// Both models are on the 0-255 sample scale: gaussian, white noise of one deviation sigma;
// poisson_gaussian, white noise of variance a * x + b at clean value x (photon noise of gain a
// over a Gaussian floor of variance b, as raw camera data has). denoise_under_model runs a white
// Gaussian denoiser under either: through the generalized Anscombe transform and its unbiased
// inverse, or with the clipped-mean correction for Gaussian noise clipped at 0 and 255.
#ifndef PYRCLEAN_DENOISE_NOISE_MODEL_H
#define PYRCLEAN_DENOISE_NOISE_MODEL_H

#include <cstddef>
#include <functional>
#include <vector>

namespace pyrclean {

enum class NoiseKind { gaussian, poisson_gaussian };

// Kind and figures: gaussian uses sigma, poisson_gaussian a and b. Built by gaussian_noise or
// poisson_gaussian_noise.
struct NoiseModel {
  NoiseKind kind = NoiseKind::gaussian;
  double sigma = 0.0;
  double a = 0.0, b = 0.0;
};

// The range of poisson_gaussian figures: a in [kMinGain, kMaxGain], b in [0, kMaxFloor] (a
// deviation of 1e6, as for sigma). Beyond it the transform overflows or the transformed image
// loses its content.
constexpr double kMinGain = 1e-6, kMaxGain = 1e6, kMaxFloor = 1e12;

// The models; sigma 0 is a noise-free image.
// Throws: std::invalid_argument unless sigma is finite and >= 0, or a and b lie in the range
// above.
NoiseModel gaussian_noise(double sigma);
NoiseModel poisson_gaussian_noise(double a, double b);

// The generalized Anscombe transform of a noisy value z under variance a * x + b:
// 2 sqrt(max(z / a + 3/8 + b / a^2, 0)). Its noise has a deviation close to 1 wherever x / a is
// above about 1.
// Pre: a > 0, b >= 0.
double anscombe_forward(double z, double a, double b);

// The exact unbiased inverse of anscombe_forward in Makitalo and Foi's closed-form
// approximation (IEEE TIP 2013): the value expected before the transform when the denoised
// transformed value is d; never below 0, and 0 for d up to about 0.838.
// Pre: a > 0, b >= 0.
double anscombe_inverse(double d, double a, double b);

// The mean and the deviation of clip(mu + sigma n, lo, hi), n standard normal.
// Pre: sigma > 0, lo < hi.
double clipped_mean(double mu, double sigma, double lo, double hi);
double clipped_deviation(double mu, double sigma, double lo, double hi);

// The inverse of mu -> clipped_mean(mu, sigma, lo, hi): a table on a uniform grid of mu from
// lo - 6 sigma to hi + 6 sigma, read by linear interpolation. operator()(y) is the mu whose
// clipped mean is y, deviation_at(y) the clipped_deviation at that mu; a y beyond the table's
// ends reads its end points.
// Throws (constructor): std::invalid_argument unless sigma > 0 and lo < hi, all finite.
class ClippedMeanInverse {
 public:
  ClippedMeanInverse(double sigma, double lo, double hi);
  double operator()(double y) const;
  double deviation_at(double y) const;

 private:
  // The grid position, in steps from start_, of the mu whose clipped mean is y.
  double position(double y) const;
  double start_, step_;
  std::vector<double> means_;       // clipped_mean at start_ + k * step_, rising
  std::vector<double> deviations_;  // clipped_deviation there
  // The search of position(): y's bucket among equal divisions of [means_.front(),
  // means_.back()] gives the first table entry above the bucket's lower edge.
  double bucketScale_ = 0.0;
  std::vector<std::size_t> bucketStart_;
};

// Whether any of the samples lies at or beyond 0 or 255 (or is NaN): noise clipped at the range
// of an integer file.
bool has_clipped_samples(const float* samples, std::size_t count);

// The deviation a white Gaussian denoiser should assume for noise of deviation sigma clipped to
// [lo, hi]: the root mean square, over all samples, of inverse.deviation_at of the 5 x 5 box
// mean around the sample (the box cut at its plane's edges). At most sigma.
// Pre: `planes` planes of nx * ny samples, nx, ny >= 1; inverse built for sigma, lo, hi.
double clipped_effective_sigma(const float* samples, std::size_t nx, std::size_t ny,
                               std::size_t planes, const ClippedMeanInverse& inverse);

// The squared deviations of clipped_effective_sigma are added in blocks of kClipSumBlock x
// kClipSumBlock samples from the image's top left corner (the library's tile core, so that a
// chunk of an image cut on the tile grid holds whole blocks; the last block of a row or column
// is cut at the image's edge): each block row by row, left to right; a plane's blocks row of
// blocks by row of blocks, left to right; the planes in order. So the sums of the blocks, found
// apart (clipped_block_sums), give the whole image's double.
constexpr std::size_t kClipSumBlock = 336;

// clipped_effective_sigma of an image that arrives in strips of rows, top to bottom, so that it
// needs only a few rows at a time (up to 132 rows of sums beside the strip): add_rows takes the next
// `rows` rows of every plane (sample x of row i of plane c at (c * rows + i) * nx + x), on the
// OpenMP default thread count; sigma() is the result once all ny rows are in. The same double
// for any cut into strips and any thread count, and the same as clipped_effective_sigma (the
// blocks' sums in the order above).
// Pre: nx, ny, planes >= 1; `inverse` outlives the object; ny rows in all, then sigma().
class ClippedSigmaSum {
 public:
  ClippedSigmaSum(const ClippedMeanInverse& inverse, std::size_t nx, std::size_t ny,
                  std::size_t planes);
  void add_rows(const float* strip, std::size_t rows);
  double sigma() const;

 private:
  // One plane: the horizontal box sums of rows [first, filled) at the front of `sums` (those
  // the rows still to finish reach), how many rows have been finished, the squared deviations of
  // the rows being finished and the running sum of all finished ones.
  struct PlaneSum {
    std::vector<double> sums, squares;
    std::vector<double> blocks;  // the sums of the row of blocks being finished
    std::size_t first = 0, filled = 0, done = 0;
    double sum = 0.0;
  };
  // Adds rows [first, first + rows) of a strip of `stride` rows.
  void add_chunk(const float* strip, std::size_t stride, std::size_t first, std::size_t rows);
  const ClippedMeanInverse& inverse_;
  std::size_t nx_, ny_;
  std::vector<PlaneSum> planes_;
};

// Samples of a part of an image of nx x ny: `width` x `height` samples from (x, y) on, per
// plane, row-major, the planes one after the other.
struct SampleRegion {
  std::size_t nx = 0, ny = 0;
  std::size_t x = 0, y = 0, width = 0, height = 0;
};

// Blocks [x0, x1) x [y0, y1) of the kClipSumBlock grid.
struct BlockRange {
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// The sums of squared deviations of clipped_effective_sigma of the blocks in `blocks` of every
// plane, from the samples of `region` (the boxes cut at the image's edges, not the region's):
// planes x rows x columns of blocks, row-major. Adding them plane by plane, row by row, left to
// right (from 0.0), then the planes, gives the sum of clipped_effective_sigma, the same double.
// Pre: `planes` planes; inverse built for the noise's sigma, 0 and 255.
// Throws: std::invalid_argument unless the region lies in the image, the blocks are not empty,
// and it holds the blocks' samples and those within 2 of them in the image.
std::vector<double> clipped_block_sums(const float* samples, const SampleRegion& region,
                                       const BlockRange& blocks, std::size_t planes,
                                       const ClippedMeanInverse& inverse);

// Replaces every denoised value y by inverse(y) clamped to [lo, hi]: the clean value whose
// clipped mean the denoiser estimated. On the OpenMP default thread count, sample by sample.
void undo_clip_bias(float* samples, std::size_t count, const ClippedMeanInverse& inverse,
                    double lo, double hi);

// Denoises, in place, `planes` planes of nx x ny samples on the 0-255 scale under `model` with
// denoise_at(sigma), a denoiser of white Gaussian noise working in place on the same samples:
//   gaussian          denoise_at(sigma); but when clip_correction is set, sigma > 0 and a
//                     sample lies at or beyond 0 or 255 (noise clipped at an integer file's
//                     range), denoise_at(clipped_effective_sigma), then undo_clip_bias to 0-255;
//   poisson_gaussian  the samples through anscombe_forward scaled by
//                     k = 255 / anscombe_forward(255, a, b), so that they span 0-255 again,
//                     denoise_at(k), then back through anscombe_inverse of the values / k. No
//                     clipping correction: it assumes a deviation that does not vary.
// Besides denoise_at's needs it allocates a few rows of doubles.
void denoise_under_model(float* samples, std::size_t nx, std::size_t ny, std::size_t planes,
                         const NoiseModel& model, bool clip_correction,
                         const std::function<void(float sigma)>& denoise_at);

// The noise measured at one brightness level: the mean brightness of the level's smooth
// blocks, the noise variance there, and the number of blocks.
struct LevelVariance {
  double mean = 0.0, variance = 0.0;
  std::size_t blocks = 0;
};

// Takes a level's mean and variance, measured on samples clipped to 0-255, to those of the
// unclipped noise, treated as Gaussian: the mu and sigma whose clipped mean and deviation are
// the measured ones. False, the level unchanged, when that does not settle or the level is
// clipped too much to tell (more than a quarter of its samples beyond a bound).
bool unclip_gaussian_level(LevelVariance* level);

// A line variance = a * x + b through the levels of an image.
struct VarianceFit {
  std::vector<LevelVariance> levels;  // every level the line was fitted to, outliers included
  std::size_t used = 0;               // how many of them the fit kept
  double a = 0.0, b = 0.0;            // the line, both at least 0
  double a_error = 0.0;               // standard error of a; 0 when fewer than 3 levels kept
};

// Measures the noise variance against brightness (after Foi et al., 2008) and fits a line to it:
// each plane is measured on its own (the noise of RGB files is per channel), 16 equal bands of
// 0-255 give a level each where enough smooth blocks fall in them, the levels' mean and variance
// are corrected for the clip at 0 and 255, and the line is fitted robustly. No level: a = b = 0;
// one: a = 0 and b its variance.
// Pre: `planes` planes of nx * ny finite samples on the 0-255 scale.
VarianceFit fit_poisson_gaussian(const float* samples, std::size_t nx, std::size_t ny,
                                 std::size_t planes);

// fit_poisson_gaussian taken apart, so that the parts of an image cut in chunks can be measured
// apart and the fit made once from all of them (the same fit, the same floats): the records of
// the interior 2 x 2 blocks (those 2 blocks or more inside the image's edges) among `blocks` of
// the image's blocks, each with its band and figures, plane by plane, row by row, left to right.
struct LevelRecords {
  std::size_t planes = 0;
  BlockRange blocks;
  std::vector<unsigned char> band;
  std::vector<double> activity, level, square;
};

// The records of `blocks` of an image of region.nx x region.ny from the samples of `region`.
// Throws: std::invalid_argument unless the region holds the interior blocks among them and the 2
// blocks around them.
LevelRecords level_records(const float* samples, const SampleRegion& region, std::size_t planes,
                           const BlockRange& blocks);

// The fit from the records of parts that cover the blocks of an nx x ny image without overlap,
// in any order: fit_poisson_gaussian of the whole image.
VarianceFit fit_poisson_gaussian(const std::vector<const LevelRecords*>& parts, std::size_t nx,
                                 std::size_t ny);

}  // namespace pyrclean

#endif
