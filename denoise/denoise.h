// denoise.h - the library's entry point: denoise an image the caller holds, or measure its noise.
//
// WHAT GOES IN
//   An ImageView describes samples the caller owns: their type (8- or 16-bit unsigned integers,
//   32- or 64-bit floats), width, height and 1 (grey) or 3 (RGB) channels, and byte strides from
//   one pixel, row and channel to the next, of any sign, so that interleaved and planar buffers,
//   NumPy arrays of any memory order and sub-rectangles (ImageView::region) are all views. The
//   samples run from 0 to data_range (0: 255, 65535, or 1.0 for floats). Alpha is not a channel
//   here: a caller with one gives the colour channels' view and keeps its alpha.
//   Noise is given (white Gaussian of deviation sigma, or Poisson-Gaussian of variance
//   a * x + b at clean value x, in the view's units) or estimated from the image.
//
// WHAT THE LIBRARY DECIDES (the run policy, for every front end alike)
//   The noise estimate (NoiseChoice::automatic unless asked otherwise), the strength and chroma
//   factors, the correction for noise clipped at the range (integer samples: when a sample lies
//   at 0 or at data_range or beyond; float samples: when every sample lies within
//   [0, data_range] and some exactly at a bound, the signature of clipped data; float data beyond
//   the range, as high dynamic range images have, gets none), whether the method runs on the
//   library's tile grid or on the whole image, and the threads the memory budget allows.
//   The result is a pure function of the samples, the noise and the settings: the same for every
//   thread count and every form of the call (in place, returned, any strides, in strips).
//
// FAILURE
//   std::invalid_argument for a view, noise or settings that break a contract below (nothing is
//   written then); SampleOutOfRange (an invalid_argument) for a sample that is not finite or too
//   large for the arithmetic; TooLargeForMemory when the run does not fit in the budget, before
//   anything large is allocated; std::bad_alloc when memory runs out all the same (the output is
//   then unspecified). Exceptions of a strip source or sink come through.
#ifndef PYRCLEAN_DENOISE_DENOISE_H
#define PYRCLEAN_DENOISE_DENOISE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyrclean {

enum class SampleType { u8, u16, f32, f64 };

// The bytes of one sample of the type.
std::size_t sample_bytes(SampleType type);

// What a file says of its chroma (a JPEG's sampling factors): nothing, full resolution, or
// subsampled (4:2:0, 4:2:2, ...).
enum class ChromaSampling { unknown, full, subsampled };

// Samples the caller owns (see the overview). A default view is empty.
struct ImageView {
  void* data = nullptr;  // the first channel of the top left pixel
  SampleType type = SampleType::f32;
  std::size_t width = 0, height = 0, channels = 0;
  std::ptrdiff_t pixel_stride = 0, row_stride = 0, channel_stride = 0;  // in bytes, any sign
  double data_range = 0.0;  // the samples' white; 0: 255, 65535 or 1.0 by type
  // The step between the values the samples were quantised to, in the view's units; 0: the
  // type's (1 for the integer types, none for floats). A float buffer decoded from an integer
  // file gives that file's step (it only tunes the noise estimate's warnings).
  double quantisation = 0.0;
  // What the file the samples came from says of its chroma (a JPEG's sampling): the camera-noise
  // estimate measures subsampled chroma on its own, coarser grid. unknown: the data tell.
  ChromaSampling chroma = ChromaSampling::unknown;

  // Pixels interleaved (channel fastest, then x, then y) or planes one after the other.
  static ImageView interleaved(void* data, SampleType type, std::size_t width, std::size_t height,
                               std::size_t channels, double data_range = 0.0);
  static ImageView planar(void* data, SampleType type, std::size_t width, std::size_t height,
                          std::size_t channels, double data_range = 0.0);
  // The sub-rectangle of width x height pixels whose top left pixel is (x, y).
  // Throws: std::invalid_argument unless it lies inside the view.
  ImageView region(std::size_t x, std::size_t y, std::size_t width, std::size_t height) const;
  // data_range, or the type's default when that is 0.
  double range() const;
};

// An image the library allocates: interleaved samples of one type, handed out as a view.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  // Zeros. Throws: std::bad_alloc.
  ImageBuffer(SampleType type, std::size_t width, std::size_t height, std::size_t channels,
        double data_range = 0.0);
  ImageView view() const { return view_; }

 private:
  std::vector<unsigned char> bytes_;
  ImageView view_;
};

// Which noise model an estimate looks for: the one the image shows, or one the caller fixes.
enum class NoiseChoice { automatic, gaussian, poisson_gaussian };

// Why an estimate may be wrong for the data.
enum class NoiseWarning {
  // Under half a quantisation step: a synthetic or already denoised picture, or one too smooth
  // to measure.
  below_quantisation,
  // The finest scale carries under half the noise white noise would give it next to the second
  // finest: the noise is not white (a JPEG, a resampled or filtered picture), the estimate low.
  fine_detail_removed,
  // Under 1024 blocks of 2 x 2 pixels (about 64 x 64 pixels): too few for a steady estimate.
  few_smooth_blocks,
  // poisson_gaussian was asked for but no rise of the noise with brightness can be measured;
  // the image is taken as gaussian.
  no_brightness_trend,
  // The residual check of a run under the estimate (denoise/noise_check.h) failed: the residual
  // held texture (removed as noise), or the output stayed near the input where the model
  // predicted noise; then what was done: denoised again under the plain one-deviation estimate,
  // or the input left unchanged.
  residual_texture,
  residual_untouched,
  fallback_plain,
  left_unchanged,
  // After a run under the estimate that passed the check, the output kept most of the finest
  // detail of the input's smoothest parts: little noise was removed.
  output_near_input,
};

// One line of text for a warning, without a line end.
const char* noise_warning_text(NoiseWarning warning);

// The noise of an image in the units of its view: given figures, or to be estimated.
//   camera   what the automatic estimate measured of a photograph (estimate_noise with
//            NoiseChoice::automatic on an image of at least 64 x 64 pixels), in the form denoise
//            takes back: whether the image is denoised through the variance-stabilising
//            transform of a noise curve (else as clipped Gaussian noise), that curve (the
//            deviation against the clean value: curve_x ascending, curve_sigma above 0; it may
//            rise or fall; an estimate gives it only when stabilised), each channel's deviation where the denoiser sees it (after that transform;
//            grey: [0]; colour: the opponent space's luminance, then its two colour
//            differences), for a channel whose noise is not white its deviations by Haar scale,
//            finest first (its noise spectrum is made from them; empty: white), and whether the
//            chroma was taken as subsampled.
struct Noise {
  enum class Kind { estimate, gaussian, poisson_gaussian, camera };
  Kind kind = Kind::estimate;
  NoiseChoice choice = NoiseChoice::automatic;  // what an estimate looks for
  double sigma = 0.0;                           // gaussian
  double a = 0.0, b = 0.0;                      // poisson_gaussian: variance a * x + b
  std::vector<double> curve_x, curve_sigma;     // camera (see above)
  bool stabilised = false;
  std::array<double, 3> sigmas{};
  std::array<std::vector<double>, 3> scales;
  bool chroma_subsampled = false;

  static Noise estimated(NoiseChoice choice = NoiseChoice::automatic);
  static Noise gaussian(double sigma);
  static Noise poisson_gaussian(double a, double b);
};

// What a run took the noise to be (given, or the estimate's model) and what the estimate warned.
struct NoiseReport {
  Noise noise;  // gaussian, poisson_gaussian or camera, in the view's units, before the strength
  bool estimated = false;
  std::vector<NoiseWarning> warnings;
  // A camera estimate's noise RMS over the samples and channels, in the view's units (what one
  // sigma for the whole image would be); 0 for other noise.
  double rms = 0.0;
};

// How to denoise. The defaults are the recommended run.
struct Settings {
  std::string method = "best";  // a name of methods() (denoise/method.h)
  double strength = 1.0;        // the noise deviation is multiplied by it (its variance squared)
  double chroma = 1.0;          // colour images: the colour-difference channels' deviation factor
  bool clip_correction = true;  // corrects clipped noise where the samples show it (overview)
  int threads = 0;              // at most this many at once; 0: the OpenMP default
  std::uint64_t memory_budget = 0;  // bytes the run may take; 0: what the system has left
  // Called with (steps done, steps), steps being tiles or bands, from the calling thread or a
  // worker, serialised; empty: none.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// A sample not finite or too large for the denoiser's arithmetic (kMaxSampleMagnitude on the
// 0-255 scale): its value and the bound, both in the view's units.
struct SampleOutOfRange : std::invalid_argument {
  SampleOutOfRange(double value, double bound);
  double value, bound;
};

// A run that does not fit in the memory budget: its figure and the budget, in bytes. The
// message reads "<what> needs about N MB, M MB are available".
struct TooLargeForMemory : std::runtime_error {
  TooLargeForMemory(const std::string& what, std::uint64_t needed, std::uint64_t budget);
  std::uint64_t needed, budget;
};

// Measures the noise of the view's samples: the model in the view's units with the warnings, as
// denoise accepts it back (Noise of kind gaussian or poisson_gaussian; with
// NoiseChoice::automatic on at least 64 x 64 pixels, camera unless too few brightness levels of
// white noise leave the plain model better).
// Pre: at least 2 x 2 pixels. Throws: as the overview (the estimate's own memory is planned).
NoiseReport estimate_noise(const ImageView& image, NoiseChoice choice = NoiseChoice::automatic);

// Denoises `in` into `out`, which may be the same samples (in place): same width, height and
// channels; its type and data_range may differ (integer results are rounded half up and
// clamped). Returns the noise the run took.
NoiseReport denoise(const ImageView& in, const ImageView& out, const Noise& noise,
                    const Settings& settings = Settings());

// The same into a new image of in's type, size and data_range.
ImageBuffer denoise(const ImageView& in, const Noise& noise, const Settings& settings = Settings());

// An image that comes and goes in strips of rows, top to bottom, so that neither the input nor
// the output is held whole. A strip of rows [y, y + rows) holds (channels + extra_channels) *
// rows * width floats in the units of data_range, channel-major then row-major (sample (x, y + i)
// of channel c at (c * rows + i) * width + x); the extra channels (alpha) are carried through to
// the sink unchanged. `type` is what the samples were stored as: it decides the clipping
// correction as in the overview, and 8-bit samples (whole numbers) are kept as bytes.
struct StripFormat {
  std::size_t width = 0, height = 0, channels = 0, extra_channels = 0;
  SampleType type = SampleType::f32;
  double data_range = 0.0;
};
// The source returns rows [y, y + rows); the sink takes them denoised. Each is called in
// increasing y, every row once; the source may be called twice per row when the clipping
// correction's first pass cannot keep its strips within the budget.
using StripSource = std::function<std::vector<float>(std::size_t y, std::size_t rows)>;
using StripSink = std::function<void(std::size_t y, std::size_t rows, const float* strip)>;

// Denoises an image in strips on the library's tile grid: the method must be tiled
// (Method::tiled) without the non-local fusion (best weighs the image whole) and the noise
// given (an estimate needs the whole image; a camera estimate of it is taken: each strip goes
// through its transform as read and back as written).
// Throws: as the overview; std::invalid_argument for an untiled or fused method or
// Noise::estimated.
NoiseReport denoise(const StripFormat& format, const StripSource& source, const StripSink& sink,
                    const Noise& noise, const Settings& settings = Settings());

}  // namespace pyrclean

#endif
