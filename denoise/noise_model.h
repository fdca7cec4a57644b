// noise_model.h - what the noise of an image is, and the arithmetic that lets the Gaussian engine
// treat noise that is clipped at the sample range or grows with brightness.
//
// Two models, both on the 0-255 sample scale:
//   gaussian          white noise of one deviation sigma everywhere;
//   poisson_gaussian  white noise whose variance at clean value x is a * x + b (photon noise of
//                     gain a plus a Gaussian floor of variance b), as raw camera data has.
// Poisson-Gaussian images are denoised through the generalized Anscombe transform, which makes
// the noise of unit deviation, and brought back with its exact unbiased inverse (Makitalo and
// Foi's closed-form approximation). Clipped Gaussian noise is handled by telling the denoiser
// the effective deviation of the clipped samples and then undoing the bias of the clip with the
// inverse of mu -> E[clip(mu + sigma n, lo, hi)] (n standard normal), tabulated.
// Plain functions of values; no state, no output, thread-safe.
#ifndef PYRCLEAN_DENOISE_NOISE_MODEL_H
#define PYRCLEAN_DENOISE_NOISE_MODEL_H

#include <cstddef>
#include <functional>
#include <vector>

enum class NoiseKind { gaussian, poisson_gaussian };

// A noise model: kind and figures. gaussian uses sigma; poisson_gaussian uses a and b (variance
// a * x + b at clean value x). Build it with gaussian_noise or poisson_gaussian_noise.
struct NoiseModel {
  NoiseKind kind = NoiseKind::gaussian;
  double sigma = 0.0;
  double a = 0.0, b = 0.0;
};

// The range of poisson_gaussian figures: a from kMinGain to kMaxGain, b from 0 to kMaxFloor
// (a deviation of 1e6, as for sigma). Beyond them the transform's arithmetic overflows or the
// transformed image loses its content.
constexpr double kMinGain = 1e-6, kMaxGain = 1e6, kMaxFloor = 1e12;

// The models. pre: sigma >= 0 (0: a noise-free image), finite; a and b within the range above.
// Throws std::invalid_argument otherwise.
NoiseModel gaussian_noise(double sigma);
NoiseModel poisson_gaussian_noise(double a, double b);

// The noise variance of the model at clean value x (for poisson_gaussian a * x + b, at least 0).
double noise_variance(const NoiseModel& model, double x);

// The generalized Anscombe transform of a noisy value z under variance a * x + b: with
// y = z / a and s = sqrt(b) / a, f = 2 sqrt(max(y + 3/8 + s^2, 0)). The noise of f(z) has a
// deviation close to 1 wherever x / a is above about 1. pre: a > 0, b >= 0.
double anscombe_forward(double z, double a, double b);

// The exact unbiased inverse of anscombe_forward, in the closed-form approximation of Makitalo
// and Foi (IEEE TIP 2013): a * (D^2/4 + sqrt(3/2)/(4D) - 11/(8D^2) + 5 sqrt(3/2)/(8D^3) - 1/8
// - s^2), floored at 0; the value expected before the transform when the denoised transformed
// value is D. Below the point where that expression stops rising (D about 0.838), 0.
// pre: a > 0, b >= 0.
double anscombe_inverse(double d, double a, double b);

// The mean and deviation of clip(mu + sigma n, lo, hi) for n standard normal, from the normal
// cdf and pdf. pre: sigma > 0, lo < hi.
double clipped_mean(double mu, double sigma, double lo, double hi);
double clipped_deviation(double mu, double sigma, double lo, double hi);

// The inverse of mu -> clipped_mean(mu, sigma, lo, hi), tabulated on a uniform grid of mu from
// lo - 6 sigma to hi + 6 sigma and read by linear interpolation: for a value y between lo and hi
// the mu whose clipped mean is y; values beyond the table's ends give its end points.
// deviation_at(y) is clipped_deviation at that mu, read from a second table on the same grid.
// pre (constructor): sigma > 0 and lo < hi, finite; throws std::invalid_argument otherwise.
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
};

// The deviation the denoiser should assume for Gaussian noise of deviation sigma clipped to
// [lo, hi]: the root mean square over all samples of clipped_deviation at a pilot mu, the 5 x 5
// box mean around the sample (within its plane) taken through `inverse`. At most sigma.
// pre: samples holds `planes` planes of nx * ny floats, nx, ny >= 1; inverse built for sigma.
double clipped_effective_sigma(const float* samples, std::size_t nx, std::size_t ny,
                               std::size_t planes, const ClippedMeanInverse& inverse);

// Replaces every value y of the denoised samples by inverse(y) clamped to [lo, hi]: the clean
// value whose clipped mean the denoiser has estimated.
void undo_clip_bias(float* samples, std::size_t count, const ClippedMeanInverse& inverse,
                    double lo, double hi);

// Denoises `planes` planes of nx x ny samples on the 0-255 scale under `model` with a denoiser of
// white Gaussian noise, denoise_at(sigma), which works on the same samples in place:
//   gaussian          when clip_correction is set, sigma is above 0 and a sample lies at or
//                     beyond 0 or 255 (an integer file whose noise was clipped at its range):
//                     denoise_at(clipped_effective_sigma), then undo_clip_bias to 0-255;
//                     otherwise denoise_at(sigma);
//   poisson_gaussian  every sample z becomes k * anscombe_forward(z, a, b) with
//                     k = 255 / anscombe_forward(255, a, b) (the transformed image spans 0-255
//                     again), denoise_at(k) (the unit-deviation white noise the transform leaves,
//                     scaled by k), and every result y becomes anscombe_inverse(y / k, a, b). No
//                     clipping correction: the constant-sigma one is wrong for noise that varies
//                     with brightness.
// Works on the samples in place; besides denoise_at's needs, a few rows of doubles.
void denoise_under_model(float* samples, std::size_t nx, std::size_t ny, std::size_t planes,
                         const NoiseModel& model, bool clip_correction,
                         const std::function<void(float sigma)>& denoise_at);

// The noise variance measured at one brightness level: the mean of the smooth blocks of the
// level, their count, and the mean square of their finest diagonal details.
struct LevelVariance {
  double mean = 0.0, variance = 0.0;
  std::size_t blocks = 0;
};

// A fit of variance = a * x + b to the levels of an image.
//   levels        every level measured (the fit's outliers included);
//   used          how many of them the fit kept;
//   a, b          the line, both at least 0;
//   a_error       the standard error of a from the fit (0 when fewer than 3 levels were kept).
struct VarianceFit {
  std::vector<LevelVariance> levels;
  std::size_t used = 0;
  double a = 0.0, b = 0.0, a_error = 0.0;
};

// Measures the noise variance against brightness and fits a line to it (after Foi et al., 2008).
// Every 2 x 2 block p q / r s of every plane (each plane on its own: the noise of RGB files is
// per channel) gives its diagonal detail d = ((p - q) - (r - s)) / 2, whose square has the mean
// of the noise variance at the block for any independent noise, and smooth content cancels in
// it. The block's level is the mean of the 100 samples of the 5 x 5 blocks around it, its
// activity the energy of the horizontal and vertical details of its 8 neighbours; blocks within
// two of the plane's edge are left out. The levels are 16 equal bands of 0-255; in each band the
// fifth of the blocks of least activity (at least 40 blocks, or the band is left out) give the
// mean level and the variance as the mean of d^2; each level is then taken from the clipped
// samples to the unclipped noise, first as Gaussian noise, then, while the line rises, four times
// under the Poisson-Gaussian line of the round before (levels with more than a quarter of their
// noise beyond 0 or 255 are left out). As the choice of a block looks only at its neighbours, it
// does not bias its own d. The line is fitted by weighted least squares (weight: blocks / variance^2, the inverse variance
// of a mean of squares of Gaussian values), started from the Theil-Sen line (b held at 0 or above;
// no predicted variance under 1/12, so that no level outweighs all others), and refitted
// without the levels more than 3 standard errors away from it (texture that even the quietest
// blocks of a band carry) until none is dropped. No levels or one: a = 0 and b the one
// variance (or 0).
// pre: samples holds `planes` planes of nx * ny finite floats on the 0-255 scale.
VarianceFit fit_poisson_gaussian(const float* samples, std::size_t nx, std::size_t ny,
                                 std::size_t planes);

#endif
